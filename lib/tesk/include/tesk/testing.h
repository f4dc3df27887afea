// Entry points that only tests call: a stand-in for the control device and
// a look at the open counts.  Programs never include this.
#pragma once

// The ioctl the client issues (default: the system's).
using tesk_ioctl_fn = int (*)(int fd, unsigned long request, void* arg);
extern tesk_ioctl_fn tesk_ioctl_hook;

// The open and failure counts of a type (-1 for another type).
int tesk_open_count_for_test(int vrtype);
int tesk_open_fail_count_for_test(int vrtype);
