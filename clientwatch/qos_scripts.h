// The two QoS scripts that share the WAN uplink and the imq0 downlink among
// the portal's clients: /tmp/wirelessQos.htb (tc htb classes, one per client,
// chosen by firewall mark) and /tmp/wirelessQos.iptables (the mangle rules
// that give client i the mark i + 3 in both directions).
#pragma once

#include "client_list.h"

#include <string>

// Script texts (every line ends in '\n').  n is held at 0..128: the marks
// exist only for the 128 client records.  A WAN device name that is not a
// plain interface name is left out of the text.
std::string htb_script_text(int n, int up, int down, int pct, const std::string& wan_dev);
std::string iptables_script_text(const clientwatch& cw);

// Write the scripts (executable) under the router's /tmp; 0 or -1.
int writeHtbShell(int n, int up, int down, int pct, const std::string& wan_dev);
int writeIptablesShell(const clientwatch& cw);

// Reads the shaper settings and the WAN device and writes the htb script.
int applyWirelessQos(int n);

// True for a name the kernel could give an interface (1..15 characters of
// letters, digits, '.', '-', '_', '@', ':').
bool plain_interface_name(const std::string& name);
