// Entry points that only tests call: resets of what the common-types library
// keeps once found.  Programs never include this.
#pragma once

// Forgets the profile read so far.
void tbs_profile_reset_for_test();

// Forgets every cache of the versioning file system's names and view roots.
void tbs_teskm_reset_for_test();
