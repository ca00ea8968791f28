/*
 * Sends one DNS query (or answer-shaped datagram) over UDP to 127.0.0.1, for
 * the guest of the module's end-to-end test. Static, no resolver.
 *
 *   dns_send [-s SPORT] [-d DPORT] [-o] [-x HEX] [-m MTU [-k NAME]] NAME
 *     -s/-d   source and destination port (default: any, 53)
 *     -o      send with IPv4 options (four NOPs: a 24-byte header)
 *     -x HEX  the question name's wire bytes as hex instead of NAME's
 *     -m MTU  pad the message so it leaves in two fragments on a link of MTU
 *     -k NAME put a look-alike UDP and DNS header with NAME where the second
 *             fragment's payload starts
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static size_t put_name(unsigned char *out, const char *name)
{
	size_t n = 0;

	while (*name) {
		const char *dot = strchr(name, '.');
		size_t len = dot ? (size_t)(dot - name) : strlen(name);

		out[n++] = (unsigned char)len;
		memcpy(out + n, name, len);
		n += len;
		name += len + (dot ? 1 : 0);
	}
	out[n++] = 0;
	return n;
}

static size_t put_hex(unsigned char *out, const char *hex)
{
	size_t n = 0;
	unsigned int byte;

	while (sscanf(hex, "%2x", &byte) == 1) {
		out[n++] = (unsigned char)byte;
		hex += 2;
	}
	return n;
}

static size_t put_header(unsigned char *out)
{
	static const unsigned char header[12] = { 0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0 };

	memcpy(out, header, sizeof(header));
	return sizeof(header);
}

int main(int argc, char **argv)
{
	static unsigned char msg[65000];
	int sport = 0, dport = 53, options = 0, mtu = 0, opt;
	const char *hex = NULL, *fake = NULL;
	size_t n = 0;
	struct sockaddr_in to = { .sin_family = AF_INET };
	int fd;

	while ((opt = getopt(argc, argv, "s:d:ox:m:k:")) != -1) {
		switch (opt) {
		case 's': sport = atoi(optarg); break;
		case 'd': dport = atoi(optarg); break;
		case 'o': options = 1; break;
		case 'x': hex = optarg; break;
		case 'm': mtu = atoi(optarg); break;
		case 'k': fake = optarg; break;
		default: return 2;
		}
	}
	if (optind != argc - 1 || (mtu && mtu < 576)) {
		fprintf(stderr, "usage: dns_send [-s SPORT] [-d DPORT] [-o] [-x HEX] [-m MTU [-k NAME]] NAME\n");
		return 2;
	}

	n = put_header(msg);
	n += hex ? put_hex(msg + n, hex) : put_name(msg + n, argv[optind]);
	msg[n++] = 0; msg[n++] = 1;  /* type A */
	msg[n++] = 0; msg[n++] = 1;  /* class IN */
	if (mtu) {
		/* Fragments carry (MTU - 20) rounded down to 8 bytes of the UDP
		 * datagram; the second starts that far in, past the UDP header. */
		size_t second = (size_t)((mtu - 20) & ~7) - 8;

		memset(msg + n, 0, second + 200 - n);
		if (fake) {
			unsigned char *f = msg + second;

			f[0] = 0; f[1] = 53; f[2] = 0; f[3] = 53;  /* ports */
			f[4] = 0; f[5] = 200; f[6] = 0; f[7] = 0;  /* length, sum */
			put_name(f + 8 + put_header(f + 8), fake);
		}
		n = second + 200;
	}

	fd = socket(AF_INET, SOCK_DGRAM, 0);
	if (fd < 0) {
		perror("socket");
		return 1;
	}
	if (sport) {
		struct sockaddr_in from = { .sin_family = AF_INET, .sin_port = htons(sport) };

		from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		if (bind(fd, (struct sockaddr *)&from, sizeof(from)) < 0) {
			perror("bind");
			return 1;
		}
	}
	if (options) {
		static const unsigned char nops[4] = { 1, 1, 1, 1 };

		if (setsockopt(fd, IPPROTO_IP, IP_OPTIONS, nops, sizeof(nops)) < 0) {
			perror("IP_OPTIONS");
			return 1;
		}
	}
	if (mtu) {
		int dont = IP_PMTUDISC_DONT;

		setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &dont, sizeof(dont));
	}
	to.sin_port = htons(dport);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (sendto(fd, msg, n, 0, (struct sockaddr *)&to, sizeof(to)) != (ssize_t)n) {
		perror("sendto");
		return 1;
	}
	close(fd);
	return 0;
}
