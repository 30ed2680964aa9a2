// The sound of these tests runs on ALSA devices the tests make themselves, and no JACK
// server runs here. PortAudio still opens a JACK client on every initialisation, and the
// JACK library then opens its metadata database in a folder that every process of this
// user on the machine shares (/dev/shm/jack_db-<uid>); other test programs running at the
// same time, or killed half-way, leave it in any state, and a crash in the JACK library
// follows now and then. This stand-in for the JACK library's client open answers as a
// machine without a JACK server does, so the library itself is never entered: PortAudio
// leaves its JACK host out, as it does on such a machine.
#include <jack/jack.h>

extern "C" jack_client_t* jack_client_open(const char*, jack_options_t, jack_status_t* status, ...) {
  if (status != nullptr) *status = jack_status_t(JackFailure | JackServerFailed);
  return nullptr;
}
