/*
 * Linux system calls made directly from the Windows program, for what
 * Win32 has no words for (a file's mode and owner, a descriptor's flags):
 * a Wine process is a Linux process. They exist only in the i386 build
 * under Wine on a Linux host; everywhere else onWineOverLinux is false and
 * linuxCall is never made.
 */
#ifndef OVF_HOSTLIB_LINUX_CALLS_H
#define OVF_HOSTLIB_LINUX_CALLS_H

/* Linux i386 system call numbers used by flthost. */
enum LinuxCallNumber { linuxChmod = 15, linuxFcntl = 55, linuxStat64 = 195, linuxChown32 = 212 };

/* True under Wine on a Linux host in the i386 build, where linuxCall
 * reaches Linux. Asked of Wine once, whichever thread asks first. */
bool onWineOverLinux();

/* A Linux system call of up to three arguments; the result, or a negative
 * errno on failure. Only when onWineOverLinux. */
long linuxCall(LinuxCallNumber number, long first, long second, long third);

#endif
