/*
 * iptables plugin of the match "domain":
 *
 *   iptables -A FORWARD -p udp --dport 53 -m domain --name example.com -j DROP
 *
 * selects DNS messages to or from port 53 whose question name holds the
 * labels "example.com" (www.example.com too, badexample.com not). The
 * comparison is exact, byte for byte: it is case-sensitive.
 */
#include <stdio.h>
#include <xtables.h>

#include "domain_name.h"
#include "xt_domain.h"

enum { O_NAME = 0 };

static const struct xt_option_entry domain_opts[] = {
	{ .name = "name", .id = O_NAME, .type = XTTYPE_STRING, .flags = XTOPT_MAND },
	XTOPT_TABLEEND,
};

static void domain_help(void)
{
	printf("domain match options:\n"
	       "  --name NAME    DNS messages (UDP to or from port 53) whose question\n"
	       "                 name holds the labels of NAME, e.g. example.com;\n"
	       "                 case-sensitive, at most 99 bytes in DNS form\n");
}

static void domain_parse(struct xt_option_call *cb)
{
	struct domain_match_info *info = cb->data;
	const char *why;

	xtables_option_parse(cb);
	why = domain_name_to_rule(cb->arg, info);
	if (why)
		xtables_error(PARAMETER_PROBLEM, "domain: --name \"%s\": %s", cb->arg, why);
}

static void domain_put(const struct xt_entry_match *match, const char *prefix)
{
	char text[4 * DOMAIN_NAME_SIZE + 1];

	domain_rule_to_text((const struct domain_match_info *)match->data, text, sizeof(text));
	printf(" %s%s", prefix, text);
}

static void domain_print(const void *ip, const struct xt_entry_match *match, int numeric)
{
	(void)ip;
	(void)numeric;
	domain_put(match, "domain name ");
}

static void domain_save(const void *ip, const struct xt_entry_match *match)
{
	(void)ip;
	domain_put(match, "--name ");
}

static struct xtables_match domain_mt_reg = {
	.version	= XTABLES_VERSION,
	.name		= "domain",
	.revision	= 0,
	.family		= NFPROTO_IPV4,
	.size		= XT_ALIGN(sizeof(struct domain_match_info)),
	.userspacesize	= XT_ALIGN(sizeof(struct domain_match_info)),
	.help		= domain_help,
	.print		= domain_print,
	.save		= domain_save,
	.x6_parse	= domain_parse,
	.x6_options	= domain_opts,
};

static void __attribute__((constructor)) domain_register(void)
{
	xtables_register_match(&domain_mt_reg);
}
