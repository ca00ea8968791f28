// Flashing an uploaded firmware image.
#pragma once

// When /tmp/firmware.bin is there (a regular file): removes the cron entry,
// waits 30 s, runs the flash writer ("write /tmp/firmware.bin linux") and,
// only when it succeeded, says so and has init restart the router
// ("killall -3 init"); a failed write puts the cron entry back.  1 when an
// image was found, 0 otherwise.
int checkupgrade();
