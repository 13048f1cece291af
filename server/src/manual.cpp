// What heatrecsv's installed manual page tells: the option library's summary,
// synopsis, description and version, set for heatrecsv_manual, which writes the
// page at build time (heatrecsv itself keeps the library's defaults). The
// sections that name installed files (FILES, EXAMPLES) are the installer's: it
// knows where they went.
#include <string>

#include "options/options.hpp"

namespace {

// What stands before "--" belongs to the middleware runtime, which answers
// --help and --version there itself.
std::string Synopsis() {
  // The text is roff inside an ordinary literal, so each backslash is doubled: \\fB reaches the
  // page as \fB (bold), \\fI as italic, \\fR as roman, and \\- as a true minus sign. The .br
  // request works only at the start of a line, hence the newline before it; it puts the --help and
  // --version form on a line of its own.
  return "[\\fB\\-r\\fR \\fIrundir\\fR] \\fB\\-\\-\\fR" + options::DefaultSynopsis() +
         "\n.br\n"
         "\\fBheatrecsv\\fR \\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR";
}

// The text repeats facts that live in other code, such as the connection parameters' names, the 5s
// default of settleTimeout and the line Uninit prints at shutdown. Nothing here ties them
// together, so a change there has to be carried over by hand.
std::string Description() {
  // In a raw literal backslashes stay single, unlike in Synopsis, and the text ends at the first
  // closing parenthesis followed by a double quote. A line that starts with a dot is a roff
  // request, so prose must not begin a line with one. Requests such as .RB and .BR alternate two
  // fonts and join their arguments without spaces: ".RB ( F_TAG )" prints (F_TAG) with only the
  // name in bold.
  return R"(.B heatrecsv
offers the service
.B HEATREC
under heatrec's middleware runtime.
A caller sends a typed buffer holding a sensor tag
.RB ( F_TAG )
and a temperature
.RB ( F_TEMP );
the server prints the request on standard output, stores the reading with the
current time as a row of the MySQL table
.BR heatrec ,
and answers with success or failure, the request buffer being the reply.

The arguments before
.B \-\-
belong to the middleware runtime; those after it are the server's own, listed
under OPTIONS.
With the middleware's
.B \-h
or
.BR \-\-help ,
or
.BR \-\-version ,
the server prints its usage or its version and ends with status 0 at once,
without reading a connection string or reaching a database.
.TP
.BI \-r " rundir"
The run directory in which servers and callers meet, instead of
.BR KVT_RUNDIR .
.TP
.BR \-h ", " \-\-help
Print the usage of the arguments before
.B \-\-
and end.
.TP
.B \-\-version
Print the version and end.
.PP
The connection string reads
.IP
[\fIuser\fR[:\fIpassword\fR]@][\fInetwork\fR[(\fIaddress\fR)]]/\fIdatabase\fR[?\fIname\fR=\fIvalue\fR&...]
.PP
for example
.B rec:secret@tcp(db1:3306)/heatrec?tls=true&timeout=5s
or
.BR rec:secret@unix(/run/mysqld/mysqld.sock)/heatrec .
The parameters
.BR timeout ,
.BR readTimeout ,
.BR writeTimeout ,
.B settleTimeout
(durations such as 30s, 1m30s, 500ms),
.B tls
(true, false, skip\-verify),
.B loc
(UTC, Local or a zone name, percent\-encoded),
.BR collation ,
.BR strict ,
.BR allowOldPasswords ,
.BR allowCleartextPasswords ,
.B serverPubKey
(a PEM file, percent\-encoded),
.BR allowPublicKeyRetrieval ,
.BR allowAllFiles ,
.B clientFoundRows
and
.B multiStatements
are the client's; any other name is set as a session variable after
connecting.
The password is never printed, and the server hides it in its own command line
as soon as it starts.

Besides the native method, accounts of
.BR caching_sha2_password ,
the default of MySQL 8.0 and later, of
.B sha256_password
and of MariaDB's
.B ed25519
log in.
The first two send the password in clear only over TLS (and
.B caching_sha2_password
over a Unix socket); over plain TCP they encrypt it with the server's RSA
public key, read from the file that
.B serverPubKey
names (relative to the working directory), or, only with
.BR allowPublicKeyRetrieval=true ,
asked of the server, which a log line then reports, since anyone on the way
could answer instead.
On MySQL 8.4 and 9 use
.B tls=true
or a pinned
.BR serverPubKey .

When the answer to an insert is lost, the server never sends it again: it
settles the outcome on a new connection within
.B settleTimeout
(default 5s) and reports success when the row is stored, failure when it is
not, and otherwise prints a line beginning with
.B Outcome unknown, reconcile:
that names the row to look for.
Servers that offer
.B HEATREC
in the same run directory share its calls; one whose database takes no work
withdraws its offer while another server offers it, and offers it again once
its database answers.

SIGTERM or SIGINT stops the server: the call in progress completes, the
database connection is closed and the server prints
.B "Server shutting down..."
)";
}

// The value is not read; the constant exists so that its initialiser runs before main and the
// settings are in place when the page is written. No other file can refer to a name in here, so
// the object file has to be linked directly: from a static library the linker would have no reason
// to take it.
const bool kSet = [] {
  options::Summary = "store temperature readings sent to the HEATREC service into MySQL";
  options::Version = HEATREC_VERSION;
  options::Suite = "heatrec";
  // Handed over as a function, not called here, so DefaultSynopsis does not run during static
  // initialisation, when options declared by other files' initialisers, as M_connstring is, may
  // not be registered yet.
  options::Synopsis = Synopsis;
  options::Description = Description;
  return true;
}();

}  // namespace
