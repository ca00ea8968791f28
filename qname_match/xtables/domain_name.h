/*
 * The plugin's name format: a name given as text ("www.example.com") is kept
 * in the rule in DNS wire form ("\3www\7example\3com"), so the match finds it
 * only at label boundaries, and "example.com" does not select "badexample.com".
 */
#ifndef QNAME_DOMAIN_NAME_H
#define QNAME_DOMAIN_NAME_H

#include <stddef.h>

#include "xt_domain.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fills info from text; "." stands for the root (an empty name: every DNS
 * message). Backslash escapes as in zone files: \DDD (a decimal byte) and \X
 * (X itself, for a dot inside a label). Returns NULL on success, else why the
 * text is refused. */
const char *domain_name_to_rule(const char *text, struct domain_match_info *info);

/* Writes the rule's name as text into out (size bytes, always terminated):
 * labels joined by dots, bytes other than letters, digits, '-' and '_'
 * escaped as \DDD. A name that is not in wire form is written as one
 * escaped byte run. Returns the length the text needs, as snprintf does. */
size_t domain_rule_to_text(const struct domain_match_info *info, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
