#pragma once
// Floats as the program's JSON files hold them. Pure functions; any thread.

namespace qv_json {

// The double of the float's shortest decimal, so that 0.8f is written as 0.8 rather than
// 0.800000011920929; a non-finite value comes back unchanged.
double shortest_double(float v);
// A number read from a file as a float; one beyond a float's range is the largest float of
// its sign, which the file can hold again (infinity would be written as null).
float nearest_float(double v);

}  // namespace qv_json
