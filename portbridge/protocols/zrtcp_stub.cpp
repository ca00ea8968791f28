// Placeholder tables until the protocol lands.
#include "core/link.h"

const dtu_proto_ops ZRTCP_ops = {};
const dtu_proto_ops RWZRTCP_ops = {};
