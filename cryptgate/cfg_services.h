// The configuration services the gateway runs on its downlink serial
// chunks (TAG configuration protocol, GPS-101 and the IEC-101 parameter
// service).  Each answers on the serial descriptor itself.
#pragma once
#include <cstdint>

struct svc_host;

// Answers configuration frames; the data stays as it was.  1 when a frame was answered.
int CustOnUartRx_velkan(int fd, uint8_t* data, int len);
// Answers GPS-101 requests and cuts them out; the new length.
int GpsOnUartRx_velkan(int fd, uint8_t* data, int len);
// Answers IEC-101 parameter frames and cuts them out; the new length.
int CustOnUart101Rx_velkan(int fd, uint8_t* data, int len);

// The gateway's host table of the services library (tests).
const svc_host* enc_cfg_host();
