// tessaril-tts-diagnose: the batched path's diagnostics and serving mode without the speech
// service around them (the service's own command line accepts the same modes).
#include "tts-service/batch/tools/diagnose_main.h"

int main(int argc, char** argv) { return tts_diagnose_main(argc, argv); }
