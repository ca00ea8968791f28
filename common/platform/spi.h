// SPI transfers through Linux spidev.
//
// On the router spi_open opens the spidev device and spi_message issues one
// SPI_IOC_MESSAGE(2): the command with a post-command delay (chip select
// held), then a read of the whole response buffer.  Under a private root the
// device path below the root is a local SOCK_SEQPACKET socket served by a
// device emulator: spi_message sends one packet (the response buffer size as
// a 32-bit big-endian number, then the command) and takes one packet back
// (the bytes the device clocked out; an empty packet is a failed transfer).
#pragma once
#include <cstdint>

// Descriptor of the device, or -1 with errno.
int spi_open(const char* device);
void spi_close(int fd);

// One command/response exchange.  Returns the command length plus the
// length of the response frame the device sent, learnt from the frame's own
// length field (bytes 3-4, big-endian, plus 6 bytes of framing) and never
// more than rx_size; -1 when the transfer failed.
int spi_message(int fd, const uint8_t* tx, int tx_len, uint8_t* rx, int rx_size, uint32_t speed_hz,
                uint16_t delay_us);

// The response frame length the count rule above takes from rx (rx_size
// when the frame is shorter than its head or announces more).
int spi_response_length(const uint8_t* rx, int rx_size);
