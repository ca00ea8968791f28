// Placeholder tables until the protocol lands.
#include "core/link.h"

const dtu_proto_ops ZRUDP_ops = {};
const dtu_proto_ops HP_ops = {};
