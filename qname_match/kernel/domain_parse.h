/*
 * The packet side of the "domain" match: whether an IPv4 packet is a DNS
 * message in UDP to or from port 53 whose question name holds a rule's name.
 * Plain C without allocation, built into the kernel module and, unchanged,
 * into user space for the unit tests and the fuzz target.
 */
#ifndef QNAME_DOMAIN_PARSE_H
#define QNAME_DOMAIN_PARSE_H

#include "xt_domain.h"

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The most bytes the match reads from the start of the IPv4 header: the
 * largest header with options, the UDP and DNS headers and a question name
 * of the greatest length a DNS name may have. */
#define DOMAIN_READ_MAX (60 + 8 + 12 + 255)

/* pkt holds the first len bytes of the packet from its IPv4 header on
 * (fewer than the whole packet when the caller read at most DOMAIN_READ_MAX). */
bool domain_match_packet(const unsigned char *pkt, unsigned int len,
			 const struct domain_match_info *info);

/* A rule is taken only when its name ends inside its buffer. */
bool domain_info_valid(const struct domain_match_info *info);

#ifdef __cplusplus
}
#endif

#endif
