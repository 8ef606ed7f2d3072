// The session's real pipeline: the capture, analysis, measure and recording workers.
#pragma once

#include <memory>

#include "constants.h"
#include "interprocess/process.h"
#include "kestrovia/kestrovia.h"
#include "kestrovia/session/session_pipeline.h"

namespace kestrovia {

// Queues, events and the four workers of one session, created but not started.
std::unique_ptr<SessionPipeline> make_worker_pipeline(const SessionConfig& config, const Constants& constants);

// The worker classes a session starts; a program that runs sessions puts them in its
// worker table (see interprocess/process.h).
interprocess::WorkerTable session_worker_table();

}  // namespace kestrovia
