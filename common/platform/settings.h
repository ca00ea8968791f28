// Numbers and switches read from the settings stores (nvram.h).  Every
// setting a program reads as a number goes through here, never through a
// bare atoi: the text is the user's, and atoi's result on a number beyond
// int is undefined.
//
// The number rule is atoi's: leading white space, an optional sign, decimal
// digits, and whatever follows the digits ignored ("12x" -> 12, " 12" -> 12,
// "" and "abc" -> 0), except that a number beyond int is held at INT_MAX or
// INT_MIN instead of wrapping ("99999999999" -> 2147483647).
//
//   int port  = nvram_int("dtu_servport");
//   int retry = nvram_int_range("gnss_retry", 1, 60, 5);    // logged, 5 used, when out of 1..60
//   int tmo   = nvram_seconds_ms("dtu_cli_tmot");            // seconds setting, in ms
//   if (nvram_flag("dtu_showpkt")) ...                      // any non-zero number
//   if (nvram_match("gps_en", "1")) ...                      // exactly "1": nvram.h
#pragma once

// The number rule on a text (nullptr reads as "").
int setting_int(const char* text);

// The number rule, telling whether there was a number at all: false (and
// *out 0) when no digit follows the white space and sign.
bool setting_parse_int(const char* text, int* out);

// A setting as a number (a missing key reads as 0).
int nvram_int(const char* key);
int nvtmp_int(const char* key);

// A setting that must lie in lo..hi: a missing or empty key gives def; a
// text that is no number or lies outside the range gives def and logs at
// priority 4: "<key>: \"<text>\" not in <lo>..<hi>, <def> used".
int nvram_int_range(const char* key, int lo, int hi, int def);
int nvtmp_int_range(const char* key, int lo, int hi, int def);
int setting_int_range(const char* key, const char* text, int lo, int hi, int def);

// A setting in seconds as milliseconds, held at the int range.
int nvram_seconds_ms(const char* key);
int nvtmp_seconds_ms(const char* key);
int setting_seconds_ms(const char* text);

// A switch: on when the setting is a non-zero number ("1", "2", " 1";
// not "", "0", "abc").
bool nvram_flag(const char* key);
bool nvtmp_flag(const char* key);
