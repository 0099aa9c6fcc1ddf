#pragma once

// The statements of the processing claim, named so that their query plans can be checked: both must read
// through an index, never the whole job table, whatever the number of jobs.

#include <string>

namespace tessaril::processing_claim {

// Whether any claimable job is due (bound: 1 now). The idle claim ends here after one index probe.
const std::string& anyDueJobSQL();

// The next due step in claim order (bound: ":now", ":language"): jobs are read from the front of
// processing_jobs_claim_idx (priority descending, then oldest) and each job's candidate is its first step
// that has neither succeeded nor been skipped, so no due job has to be sorted.
const std::string& nextStepSQL();

}  // namespace tessaril::processing_claim
