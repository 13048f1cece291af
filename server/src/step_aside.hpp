// A server whose database takes no work leaves the calls of HEATREC to the
// other servers that offer it, while there are any, and takes them again once
// its database does. The last server that offers HEATREC never withdraws: it
// goes on answering, with failure, as a lone server does.
#pragma once

// After a call that could not store its reading: when another server offers
// HEATREC, asks the database, within a bound, whether it takes work, and when
// it does not, withdraws HEATREC from this server. Each change is told on
// standard output.
void StepAsideIfDatabaseDown();

// The periodic callback: while HEATREC is withdrawn, offers it again once the
// database takes work, or at once when no other server offers it any more.
int CheckOffer();
