// The outputs all at once or not at all: the temporaries made with the
// signals held, the renders run on the workers, and every temporary renamed
// to its final name only when all of them are complete. A failure or a
// signal removes the temporaries and the folders made for them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/host/vst2_host.h"
#include "tools/render/job.h"
#include "tools/render/plan.h"

namespace render {

// SIGINT, SIGTERM and SIGHUP remove this run's temporaries and end with 130.
void catchSignals();

// Renders `jobs` into the temporaries of `written` (the jobs' outputs first,
// then --save-state's `state`) and renames them all when every one is
// complete; `dir` is the outputs' folder, made when missing. Throws Error
// with nothing left behind.
void writeOutputs(const host::Library& lib, const Plan& plan, const Options& opt, std::vector<std::unique_ptr<Job>>& jobs,
                  const std::vector<Written>& written, const std::string& dir, const std::vector<uint8_t>& state);

}  // namespace render
