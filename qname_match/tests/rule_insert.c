/*
 * Appends a rule with the match "domain" to the filter table's OUTPUT chain
 * through libiptc, with rule data no iptables command line can produce, for
 * the guest of the module's end-to-end test:
 *
 *   rule_insert terminated     name "example" with its terminating zero
 *   rule_insert unterminated   100 name bytes and no zero
 *
 * Prints "taken" or "refused: <error>"; exits 0 either way, 1 when libiptc
 * itself cannot start.
 */
#include <errno.h>
#include <libiptc/libiptc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "xt_domain.h"

int main(int argc, char **argv)
{
	const size_t msize = XT_ALIGN(sizeof(struct xt_entry_match)) + XT_ALIGN(sizeof(struct domain_match_info));
	const size_t tsize = XT_ALIGN(sizeof(struct xt_standard_target));
	struct xtc_handle *h;
	struct ipt_entry *e;
	struct xt_entry_match *m;
	struct xt_standard_target *t;
	struct domain_match_info *info;
	static const xt_chainlabel chain = "OUTPUT";

	if (argc != 2)
		return 2;
	h = iptc_init("filter");
	if (!h) {
		fprintf(stderr, "iptc_init: %s\n", iptc_strerror(errno));
		return 1;
	}
	e = calloc(1, sizeof(*e) + msize + tsize);
	e->target_offset = sizeof(*e) + msize;
	e->next_offset = e->target_offset + tsize;
	m = (struct xt_entry_match *)e->elems;
	m->u.match_size = msize;
	strcpy(m->u.user.name, "domain");
	info = (struct domain_match_info *)m->data;
	if (strcmp(argv[1], "unterminated") == 0) {
		memset(info->name, 'a', sizeof(info->name));
		info->len = 100;
	} else {
		memcpy(info->name, "\7example", 9);
		info->len = 8;
	}
	t = (struct xt_standard_target *)((char *)e + e->target_offset);
	t->target.u.target_size = tsize;
	t->verdict = -NF_ACCEPT - 1;

	if (!iptc_append_entry(chain, e, h) || !iptc_commit(h))
		printf("refused: %s\n", iptc_strerror(errno));
	else
		printf("taken\n");
	return 0;
}
