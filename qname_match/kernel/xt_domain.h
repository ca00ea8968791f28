/*
 * Rule data of the xtables match "domain", shared by the kernel module and
 * the iptables plugin: 104 bytes, the same on 32- and 64-bit kernels.
 */
#ifndef QNAME_XT_DOMAIN_H
#define QNAME_XT_DOMAIN_H

#include <linux/types.h>

#define DOMAIN_NAME_SIZE 100

struct domain_match_info {
	/* Searched for in the question name; ends at its first zero byte. The
	 * plugin writes the name in DNS wire form ("\7example\3com"). */
	char name[DOMAIN_NAME_SIZE];
	/* Length of the name in wire form, for the minimum UDP length test. */
	__s32 len;
};

/* (The module checks the size with BUILD_BUG_ON: older kernel compilers
 * lack _Static_assert.) */
#if defined(__cplusplus)
static_assert(sizeof(struct domain_match_info) == 104, "rule data is 104 bytes");
#elif !defined(__KERNEL__)
_Static_assert(sizeof(struct domain_match_info) == 104, "rule data is 104 bytes");
#endif

#endif
