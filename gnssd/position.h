// Position texts built from a burst: the answer to a position query, the
// degrees answer, and the position published in the volatile store.
#pragma once
#include <cstddef>

// "date time latitude longitude BeiDou GPS" from the first RMC sentence
// with a valid fix and the GSA sentences after it.  Its length, or -1 when
// there is no such RMC or the text would not fit in size (with its NUL).
int gps_answer_rmc(const char* burst, char* answer, size_t size);
// Appends " %d %d" (BeiDou, GPS used satellites) from the GSA lines of
// text to answer[0, len); the new length, or -1 when it would not fit.
int gps_gsa_counts(const char* text, char* answer, int len, size_t size);
// "[-]lat,[-]lon snr" in decimal degrees; length or -1.
int gps_answer_degrees(const char* burst, char* answer, size_t size);
// Average SNR of the satellites of one GSV sentence (0 when none).
int gps_gsv_avg_snr(const char* sentence);
// ddmm.mmmm -> decimal degrees with "%f"; 0, or -1 for an empty field.
int gps_nmea_to_degrees(const char* field, char* out, size_t size);
// Sets or unsets gpslatitude, gpslatitudens, gpslotitude, gpslotitudewe
// from the first RMC sentence of a report.
void gps_publish_position(const char* report, size_t len);
