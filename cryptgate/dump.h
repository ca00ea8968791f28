// Hex dumps of the gateway's frames (enc_lkpkt, enc_chippkt) that leave
// out key material: the item block of a key update (0x62, 0x64) or of the
// tool's key (0x46), and the data of the chip's key-loading command, are
// logged as "<n> bytes withheld".
#pragma once
#include <cstdint>

// Whether frames of this application type carry key material.
bool enc_type_carries_key(int type);
// Received bytes: secure frames in clear found in them are dumped up to
// their item block.
void enc_dump_link(const uint8_t* bytes, int n);
// A plain payload (type, [IEC frame], item block).
void enc_dump_payload(const uint8_t* payload, int n);
// A chip command frame.
void enc_dump_chip_cmd(const uint8_t* frame, int n);
