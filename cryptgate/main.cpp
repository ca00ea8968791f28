// cryptgate: the IEC-101/104 encryption gateway.  With arguments it runs a
// certificate tool mode ("cerrec", "init") and ends; without, the daemon.
#include "common/platform/daemon.h"
#include "cryptgate/chip.h"
#include "cryptgate/gateway.h"

int main(int argc, char** argv)
{
    if (argc > 1) {
        enc_cer_tool(argc - 1, argv + 1);
        return 0;
    }
    return run_retry("enc_mode", 20, 5, "ENC try %d/%d", "Reboot: ENC Max try", enc_main);
}
