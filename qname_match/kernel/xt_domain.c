/*
 * qname_match: the xtables match "domain" for IPv4. A rule with it selects
 * DNS messages in UDP to or from port 53 whose question name holds the
 * rule's name, for example to drop or mark look-ups of that name:
 *
 *   iptables -A FORWARD -p udp --dport 53 -m domain --name example.com -j DROP
 *
 * The match keeps no state, allocates nothing and takes no lock; it runs on
 * any CPU in soft-interrupt context.
 */
#include <linux/module.h>
#include <linux/skbuff.h>
#include <linux/netfilter/x_tables.h>

#include "xt_domain.h"
#include "domain_parse.h"

static bool match(const struct sk_buff *skb, struct xt_action_param *par)
{
	unsigned char copy[DOMAIN_READ_MAX];
	const unsigned char *pkt;
	int off = skb_network_offset(skb);
	unsigned int len = skb->len - off;

	if (len > sizeof(copy))
		len = sizeof(copy);
	/* Points into the packet when these bytes are linear, else copies. */
	pkt = skb_header_pointer(skb, off, len, copy);
	if (!pkt)
		return false;
	return domain_match_packet(pkt, len, par->matchinfo);
}

static int domain_check(const struct xt_mtchk_param *par)
{
	if (!domain_info_valid(par->matchinfo)) {
		pr_info_ratelimited("domain: rule name has no terminating zero\n");
		return -EINVAL;
	}
	return 0;
}

static struct xt_match domain_match __read_mostly = {
	.name		= "domain",
	.revision	= 0,
	.family		= NFPROTO_IPV4,
	.match		= match,
	.checkentry	= domain_check,
	.matchsize	= sizeof(struct domain_match_info),
	.me		= THIS_MODULE,
};

static int __init domain_match_init(void)
{
	BUILD_BUG_ON(sizeof(struct domain_match_info) != 104);
	return xt_register_match(&domain_match);
}

static void __exit domain_match_exit(void)
{
	xt_unregister_match(&domain_match);
}

module_init(domain_match_init);
module_exit(domain_match_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("A module to match DOMAIN. VERSION: 0.0.2");
MODULE_ALIAS("ipt_domain");
