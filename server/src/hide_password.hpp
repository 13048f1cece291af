// Connection-string passwords in the process's own argument area, which every
// local user can read through ps and /proc/PID/cmdline.
#pragma once

// Overwrites with 'x' the password of every connection string on the command
// line (given as -c VALUE, -cVALUE, --connstring VALUE, --connstring=VALUE or
// an abbreviation of the long name; before the "--" too, where it is not an
// option of ours but still the password someone typed), in the memory the
// arguments arrived in, so that ps shows the rest of the command line
// unchanged and the password masked. Anything that needs the arguments must
// have copied them before.
void HidePasswords(int argc, char** argv);
