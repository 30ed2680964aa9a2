#pragma once
// Reference data for the feature tests: a deterministic speech-like signal, and the numpy
// reference of tests/vt/mel_reference.py run on it.

#include <cstddef>
#include <string>
#include <vector>

namespace vt_test {

std::vector<float> testSignal(size_t n);
// Runs the reference in `mode` ("filters", "offline", "stream") on the samples; gives the
// floats it wrote (a failed run fails the test and gives none).
std::vector<float> melReference(const std::string& mode, const std::vector<float>& x);

}  // namespace vt_test
