// Linked into every test program and into the browser tests' shell host. The sound library
// opens its plug-in modules for each device it probes and closes them again; once a module
// is unmapped, the leak checker can no longer see the pointers held in its static data and
// reports them as leaks at exit. Keeping every module mapped until the process ends keeps
// the checker's reports about our own code.
extern "C" int dlclose(void*) { return 0; }
