// Placeholder tables until the protocol lands.
#include "core/link.h"

const dtu_proto_ops MBGW_ops = {};
