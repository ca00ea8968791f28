/*
 * Text <-> wire form of the rule's name. See domain_name.h.
 */
#include "domain_name.h"

#include <string.h>

/* A DNS length byte has six bits for the length, because the top two bits mark other uses such as
   compression pointers. */
#define LABEL_MAX 63

/* Reads one character of a label at *p, escapes resolved; -1 when bad. */
static int next_byte(const char **p)
{
	const char *s = *p;
	int value;

	if (*s != '\\') {
		*p = s + 1;
		return (unsigned char)*s;
	}
	s++;
	if (*s >= '0' && *s <= '9') {
		/* The tests run left to right and stop at the first non-digit, so text ending in "\2" or
		   "\25" is refused without reading past its terminating zero. */
		if (!(s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9'))
			return -1;
		value = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
		if (value > 255)
			return -1;
		*p = s + 3;
		return value;
	}
	if (*s == '\0')
		return -1;
	*p = s + 1;
	return (unsigned char)*s;
}

const char *domain_name_to_rule(const char *text, struct domain_match_info *info)
{
	unsigned char wire[DOMAIN_NAME_SIZE];
	size_t used = 0;
	const char *p = text;

	/* Clearing comes before the first check, so a refused name leaves an empty rule. The bytes
	   after a short name are zero too, so equal names give equal structs under memcmp. */
	memset(info, 0, sizeof(*info));
	if (*p == '\0')
		return "empty name";
	if (strcmp(p, ".") == 0)
		return NULL;

	while (*p != '\0') {
		size_t start = used++;  /* room for the label's length byte */
		size_t label = 0;

		while (*p != '\0' && *p != '.') {
			int c = next_byte(&p);

			if (c < 0)
				return "bad escape (\\DDD with DDD up to 255, or \\ and a character)";
			/* domain_rule_to_text takes the first zero as the end of the name, so a zero inside a
			   label would cut it short. */
			if (c == 0)
				return "a zero byte cannot be matched";
			if (++label > LABEL_MAX)
				return "label longer than 63 bytes";
			/* The last byte of wire is never filled with a character, so the copied name keeps a
			   zero after it. A length slot may land there, but the label is then refused here or
			   as empty. */
			if (used >= sizeof(wire) - 1)
				return "name longer than 99 bytes in DNS form";
			wire[used++] = (unsigned char)c;
		}
		if (label == 0)
			return "empty label";
		/* The length is known only now: "www" fills bytes 1 to 3, then byte 0 becomes 3 and the
		   next label starts at 4. */
		wire[start] = (unsigned char)label;
		if (*p == '.')
			p++;  /* a single trailing dot only ends the name */
	}
	memcpy(info->name, wire, used);
	info->len = (__s32)used;
	return NULL;
}

static int plain(unsigned char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
	       (c >= '0' && c <= '9') || c == '-' || c == '_';
}

struct text_out {
	char *out;
	size_t size;
	size_t len;
};

static void put(struct text_out *t, const char *s, size_t n)
{
	/* The length grows even when a byte no longer fits, so it ends as the size the whole text
	   needs. */
	for (size_t i = 0; i < n; i++, t->len++)
		if (t->len + 1 < t->size)
			t->out[t->len] = s[i];
}

static void put_byte(struct text_out *t, unsigned char c)
{
	char esc[4] = { '\\', (char)('0' + c / 100), (char)('0' + c / 10 % 10), (char)('0' + c % 10) };

	if (plain(c))
		put(t, (const char *)&c, 1);
	else
		put(t, esc, sizeof(esc));
}

size_t domain_rule_to_text(const struct domain_match_info *info, char *out, size_t size)
{
	const unsigned char *name = (const unsigned char *)info->name;
	const unsigned char *nul = memchr(name, 0, sizeof(info->name));
	size_t n = nul ? (size_t)(nul - name) : sizeof(info->name);
	struct text_out t = { out, size, 0 };
	size_t pos = 0;
	int wire = 1;

	/* Wire form: every label length in 1..63 and inside the name. */
	while (pos < n) {
		/* No byte before the zero is 0, so each step moves on by at least 2. For "\5ab", n is 3
		   and 0 + 1 + 5 exceeds it, so this is not wire form. */
		if (name[pos] > LABEL_MAX || pos + 1 + name[pos] > n) {
			wire = 0;
			break;
		}
		pos += 1 + name[pos];
	}
	if (n == 0) {
		put(&t, ".", 1);
	} else if (wire) {
		for (pos = 0; pos < n; pos += 1 + name[pos]) {
			if (pos > 0)
				put(&t, ".", 1);
			for (size_t i = 1; i <= name[pos]; i++)
				put_byte(&t, name[pos + i]);
		}
	} else {
		/* Length bytes cannot be told from characters here, so every byte is escaped, letters
		   included. */
		for (pos = 0; pos < n; pos++) {
			char esc[4] = { '\\', (char)('0' + name[pos] / 100),
					(char)('0' + name[pos] / 10 % 10), (char)('0' + name[pos] % 10) };
			put(&t, esc, sizeof(esc));
		}
	}
	/* Text that was cut gets its zero in the last byte of out. */
	if (size > 0)
		out[t.len < size ? t.len : size - 1] = '\0';
	return t.len;
}
