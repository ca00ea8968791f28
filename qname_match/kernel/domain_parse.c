/*
 * DNS question-name matching for the "domain" match. See domain_parse.h.
 */
#include "domain_parse.h"

#ifdef __KERNEL__
#include <linux/string.h>
#else
#include <string.h>
#endif

#define IPV4_MIN_HLEN	20
#define IPV4_FRAG_OFFSET 0x1fff
#define PROTO_UDP	17
#define UDP_HLEN	8
#define DNS_HLEN	12
#define DNS_PORT	53
#define DNS_NAME_MAX	255	/* wire octets of a name, the root's zero included */
#define DNS_LABEL_MAX	63

/* UDP length needed beyond the name: UDP and DNS headers, the root label's
 * zero and the question's type and class. */
#define DOMAIN_LEN_EXTRA (UDP_HLEN + DNS_HLEN + 1 + 4)

static unsigned int get_be16(const unsigned char *p)
{
	return ((unsigned int)p[0] << 8) | p[1];
}

/*
 * Walks the labels of the first question name, which begins right after the
 * DNS header, and returns the offset in msg where its bytes end: at the root
 * label's zero, or at end when the name runs past the bytes present (a first
 * fragment may end inside it). Returns 0 for a name no server would take: a
 * label type other than a plain label, or more octets than a name may have.
 * A compression pointer is refused as well: in the first name it can only
 * point into the header or back into the same name.
 */
static unsigned int qname_end(const unsigned char *msg, unsigned int end)
{
	unsigned int pos = DNS_HLEN;

	while (pos < end) {
		unsigned int label = msg[pos];

		if (label == 0)
			return pos;
		if (label > DNS_LABEL_MAX)
			return 0;
		pos += 1 + label;
		if (pos - DNS_HLEN + 1 > DNS_NAME_MAX)
			return 0;
	}
	return end;
}

static bool bytes_contain(const unsigned char *hay, unsigned int hay_len,
			  const unsigned char *needle, unsigned int needle_len)
{
	const unsigned char *p = hay;
	const unsigned char *last;

	if (needle_len == 0)
		return true;
	if (needle_len > hay_len)
		return false;
	last = hay + (hay_len - needle_len);
	while (p <= last) {
		p = memchr(p, needle[0], (size_t)(last - p) + 1);
		if (!p)
			return false;
		if (memcmp(p, needle, needle_len) == 0)
			return true;
		p++;
	}
	return false;
}

static unsigned int rule_name_len(const struct domain_match_info *info)
{
	const char *nul = memchr(info->name, 0, sizeof(info->name));

	return nul ? (unsigned int)(nul - info->name) : sizeof(info->name);
}

bool domain_info_valid(const struct domain_match_info *info)
{
	return memchr(info->name, 0, sizeof(info->name)) != NULL;
}

bool domain_match_packet(const unsigned char *pkt, unsigned int len,
			 const struct domain_match_info *info)
{
	const unsigned char *udp, *msg;
	unsigned int ihl, udp_len, present, end;

	if (len < IPV4_MIN_HLEN || pkt[9] != PROTO_UDP)
		return false;
	ihl = (pkt[0] & 0x0f) * 4u;
	if (ihl < IPV4_MIN_HLEN)
		return false;
	/* Only an unfragmented datagram or its first fragment starts with
	 * the UDP header; later fragments carry the middle of the payload. */
	if (get_be16(pkt + 6) & IPV4_FRAG_OFFSET)
		return false;
	if (get_be16(pkt + 2) < len)
		len = get_be16(pkt + 2);
	if (len < ihl + UDP_HLEN)
		return false;

	udp = pkt + ihl;
	present = len - ihl;
	if (get_be16(udp) != DNS_PORT && get_be16(udp + 2) != DNS_PORT)
		return false;
	udp_len = get_be16(udp + 4);
	/* In 64 bits: a rule length near INT32_MAX must not wrap to a pass. */
	if ((long long)udp_len < (long long)info->len + DOMAIN_LEN_EXTRA)
		return false;
	if (udp_len < present)
		present = udp_len;
	if (present < UDP_HLEN + DNS_HLEN)
		return false;

	msg = udp + UDP_HLEN;
	end = qname_end(msg, present - UDP_HLEN);
	if (end == 0)
		return false;
	return bytes_contain(msg + DNS_HLEN, end - DNS_HLEN,
			     (const unsigned char *)info->name, rule_name_len(info));
}
