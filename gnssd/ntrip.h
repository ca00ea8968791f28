// NTRIP version 1: the client (mounts a caster's mountpoint, offers a GGA
// position, receives RTCM corrections and keeps the caster's source table in
// ntriplist) and the source (mounts a mountpoint as its data source and
// feeds it the bridge's RTCM frames).
#pragma once
#include "gnssd/gnssd.h"

#include <cstddef>

// Base64 (RFC 4648, '=' padding) of in[0, len) into out (NUL-terminated);
// the text length, or -1 when out (size) cannot hold it.
int ntrip_base64(const char* in, size_t len, char* out, size_t size);
// The client's request from ntrip_account, ntrip_password and
// ntrip_mountpoint; its length, or -1 (no account or mountpoint, or too long
// for out: logged, nothing is cut).
int ntrip_client_request(char* out, size_t size);
// The source's request from ntrip_serv_password and ntrip_serv_mountpoint;
// its length or -1 when too long.
int ntrip_server_request(char* out, size_t size);
// The source-table request.
int ntrip_sourcetable_request(char* out, size_t size);
// The STR records of a source table answer (from its "SOURCETABLE 200 OK"
// on), each followed by '%', into out (NUL-terminated, at most size-1
// characters; a record that does not fit ends the list, a record holding
// '%' or a control byte is left out; bytes from 0x80 up are kept).  The list length, or -1 when
// the answer has no "SOURCETABLE 200 OK".
int ntrip_sourcetable_parse(const uint8_t* data, size_t len, char* out, size_t size);

// 1 mounted, 0 not mounted, -1 no request could be built (nothing sent).
int ntrip_client_mount(gnss_daemon* d, int fd, int proto);
int ntrip_server_mount(gnss_daemon* d, int fd, int proto);
void ntrip_fetch_sourcetable(int proto, const char* host, int port, struct sockaddr_in* addr);

// Called once per pass of the loop in client and source mode.
void ntrip_client_step(gnss_daemon* d, bool readable);
void ntrip_source_step(gnss_daemon* d, bool readable);
// Close the client or source link, resetting it when a message's tail is
// still held (the caster never gets half of it).
void ntrip_client_close(gnss_daemon* d);
void ntrip_source_close(gnss_daemon* d);
// An RTCM frame could not be sent whole: "rtcm write error %d", the source
// is marked unmounted and its link closed (mounted again on a later pass).
void ntrip_source_fail(gnss_daemon* d, int err);
// At start in client mode with GGA model 2: the fixed-position GGA.
void ntrip_fixed_gga_start(gnss_daemon* d);
