// The log gate asked directly: a loop over many bytes asks once whether a
// debug line would pass instead of paying the gate for every skipped line.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the gate lets a line of this priority through now.
int log_enabled(int pri);

#ifdef __cplusplus
}
#endif
