// The command-line front end of the batched path: diagnostics, benchmarks, the tuner and a
// continuous serving mode. Both the speech service and the stand-alone diagnose tool run it.
#pragma once

// 1 when `arg` names one of the modes below (the service then runs it instead of serving IPC).
int tts_diagnose_is_mode(const char* arg);
// Parses argv (argv[0] is the program) and runs the chosen mode; the result is the exit status.
int tts_diagnose_main(int argc, char** argv);

#include <stdio.h>

struct qwen_tts_ctx;

// Serving mode: every non-empty line of `in` is one request (ids 1, 2, … in line order), served
// continuously in `slots` slots; each request's audio is written to OUT_DIR/<id>.wav (streamed
// requests collect their chunks) and one line per request is printed to `report`. 0 when every
// request produced audio, 1 otherwise.
int tts_serve_lines(qwen_tts_ctx* ctx, FILE* in, const char* out_dir, int slots, int stream, FILE* report);
// Batch generation mode: every non-empty line of `in` is one text (numbered 1, 2, … in line order),
// generated with the loaded voice in groups of up to eight and written to OUT_DIR/<n>.wav; with
// `gap_seconds` > 0 the texts are joined into OUT_DIR/batch.wav with that much silence between
// them. One line per text is printed to `report` (frames, samples, seconds, how it stopped). 0 when
// every text produced audio, 1 otherwise.
int tts_batch_lines(qwen_tts_ctx* ctx, FILE* in, const char* out_dir, float gap_seconds, FILE* report);
