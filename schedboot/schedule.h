// Programming the boot alarm from the schedule settings.
#pragma once

#include "common/platform/rtc.h"

// The alarm for the schedule settings and the clock's time: 0 and *alarm
// filled, or 1 when the schedule is off, incomplete or of an unknown mode
// (after the mode line, where the mode was read).
int schedule_alarm(const rtc_tm& tm, rtc_alarm* alarm);

// The whole run without arguments; the program's exit status.
int schedboot_program();
