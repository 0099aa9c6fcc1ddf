// The speech decoder's worker teams and the execution budget. A team runs the same worker
// function on several threads at once; the members share work only through the argument (an
// atomic counter of work units). Teams run on the engine's parallel runtime, or on a private
// team of named threads when the runtime cannot nest dispatches.
#pragma once

#include <stdint.h>

extern "C" {

typedef void (*sd_pool_fn)(void* argument);

// Runs the worker as a team and returns when every member has returned. The member count is
// "QWEN_SD_THREADS" when at least 1, else the engine thread count; one member (or a call from
// inside a parallel task) calls the worker once, inline.
void sd_pool_run(sd_pool_fn worker, void* argument);
// Same as sd_pool_run; the entry the batched serving tools use.
void qwen_sd_pool_run(sd_pool_fn worker, void* argument);

// The qwen_parallel task of a team: context is an sd_gcd_context; index and count are ignored.
typedef struct sd_gcd_context {
    sd_pool_fn worker;
    void* argument;
} sd_gcd_context;
void sd_gcd_task(uint64_t index, uint64_t count, void* context);

// Pool modes: 0 "private", 1 "engine".
// "engine", "qwen", "1", "q" -> 1; "private", "0" -> 0; anything else (the empty text too) is
// invalid (-1, mode untouched). The mode is stored only when accepted and mode is not null.
int qwen_sd_pool_parse(const char* text, int32_t* mode);
// Prints the fatal "QWEN_SD_POOL" message and ends the process with status 2.
[[noreturn]] void qwen_sd_pool_fatal(const char* text);
// The cached mode; decided on first use from "QWEN_SD_POOL" (fatal when invalid), private when unset.
int qwen_sd_pool_mode(void);
// With "QWEN_SD_POOL" set: validates it and changes nothing; otherwise mode = flag ? engine : private.
int qwen_sd_pool_default(int flag);
// Fatal when "QWEN_SD_POOL" is set and invalid.
void qwen_sd_pool_validate(void);
// Claims the execution budget for the engine and prints the budget line once per process.
// The generation loop calls it with "cli" at the start of every generation.
void qwen_exec_budget_engine_owned(const char* name);

// Team member count: "QWEN_SD_THREADS" (read once) when >= 1, else the engine thread count; >= 1.
int qwen_sd_team_size(void);

// Lane teams do not exist on this platform: both answer 0.
int qwen_lane_thread_here(void);
int qwen_lane_team_size(void);

// Runs the worker on the private team of up to `members` members (the caller included); the team
// is created on first use with min(max(members, 2), 9) - 1 named worker threads "sd-pool-N".
void sd_pool_run_private(sd_pool_fn worker, void* argument, int members);
// Worker threads the private team holds (0 before first use).
int sd_pool_private_workers(void);

// Forgets the latched "QWEN_SD_THREADS", the pool mode and the budget marker (tests only).
void qwen_sd_pool_reset_latches(void);

}  // extern "C"
