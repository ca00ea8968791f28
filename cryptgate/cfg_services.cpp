// The services library of the bridge is not part of this tree yet: until it
// is, the gateway answers no configuration frame and passes every chunk on
// unchanged to the terminal session.
#include "cryptgate/cfg_services.h"

int CustOnUartRx_velkan(int, uint8_t*, int) { return 0; }
int GpsOnUartRx_velkan(int, uint8_t*, int len) { return len; }
int CustOnUart101Rx_velkan(int, uint8_t*, int len) { return len; }
