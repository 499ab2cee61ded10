/*
 * Builds the access-system context from the loaded Config, with a connection monitor on the queue
 * database and row claims only when the queue is shared.
 */
#include "context/vivovi.h"

#include "platform/config.h"

namespace VORN {

vorn_vivovi::vorn_vivovi(int clientNumber, bool)
    : connections(std::make_unique<aconnectionshttp>(Config.dbPoll)),
      strConnPoll(Config.dbPoll),
      strConnSender(Config.dbSender),
      clientId(clientNumber),
      clientName(Config.clientName),
      clientShortName(Config.clientShortName),
      msgHost(Config.msgHost),
      msgRwHost(Config.msgRwHost),
      noReply(Config.noReply),
      dataDir(Config.dataDir) {
    // Any nonzero sharedQueue creates claims from both connection strings; with zero, claims stays
    // null.
    if (Config.sharedQueue != 0) claims = std::make_unique<sRowClaims>(Config.dbPoll, Config.dbSender);
}

}  // namespace VORN
