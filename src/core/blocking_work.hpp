// Whether blocking-pool work is still on its way back: its result is posted to the executor it
// came from, so an io_context that such work may post to must outlive it (or be kept).
#pragma once

namespace vellomar::core {

// Jobs on the blocking pool whose result has not been handed back yet.
long blocking_work_in_flight();

}  // namespace vellomar::core
