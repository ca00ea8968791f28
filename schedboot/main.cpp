// schedboot: without arguments, program the RTC alarm from the boot schedule;
// with arguments, read or write one clock register.  One run, messages on
// standard error.
#include "messages.h"
#include "reg_tool.h"
#include "schedule.h"

int main(int argc, char** argv)
{
    if (argc == 1) return schedboot_program();
    reg_args args{};
    if (!parse_reg_args(argc, argv, &args)) {
        QX_MSG("argc %d error\r\n", argc);
        return 1;
    }
    return schedboot_reg_access(args.read, args.reg, args.value);
}
