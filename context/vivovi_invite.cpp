// The invitation card of a visitor: a PNG with the QR code of the visitor's
// access credential, kept in <data dir>/convites/.

#include <spdlog/spdlog.h>

#include <string>

#include "platform/credential.h"
#include "platform/file.h"
#include "platform/invite_card.h"
#include "context/vivovi.h"
#include "utils/DataReader.h"

namespace VORN {

namespace {

const char kInviteTitle[] = "Convite digital";

// After a statement on the visitor's row: DatabaseFault when it failed
// (*reason: what could not be done, and why), NotMade when the visitor is
// gone, Made when reader stands on the visitor's row.
InviteCardOutcome OnVisitorRow(DataReader& reader, int visitId, const char* what, std::string* reason) {
    if (reader.HasError()) {
        *reason = std::string(what) + ": " + reader.GetError().str();
        spdlog::error("invitation {}: {}", visitId, *reason);
        return InviteCardOutcome::DatabaseFault;
    }
    if (!reader.Read()) {
        spdlog::warn("invitation {}: no such visitor", visitId);
        return InviteCardOutcome::NotMade;
    }
    return InviteCardOutcome::Made;
}

// The visitor's credential, creating and storing one when the visitor has
// none (stored is what the card's statement read). DatabaseFault when it
// cannot be stored or read back (*reason says why); NotMade when no
// credential can be made, the visitor is gone meanwhile, or the credential
// is blank or lost characters when read (logged).
InviteCardOutcome VisitorCredential(DataReader& reader, int visitId, const DbText& stored, u_string* credential,
                                    std::string* reason) {
    DbText current = stored;
    if (current.text.empty()) {
        u_string fresh = NewAccessCredential(reason);
        if (fresh.empty()) {
            spdlog::error("invitation {}: no access credential: {}", visitId, *reason);
            return InviteCardOutcome::NotMade;
        }
        // Only fill an empty column: if another program stored one meanwhile,
        // that one is the visitor's credential.
        reader.InsertOrUpdateInit();
        reader.set("qrcode", fresh);
        if (reader.Update("tblvisitas", " id=%d AND COALESCE(qrcode,'')=''", visitId) == 0) {
            reader.execFmt("SELECT qrcode FROM tblvisitas WHERE id=%d", visitId);
        }
        const InviteCardOutcome row = OnVisitorRow(reader, visitId, "cannot store the access credential", reason);
        if (row != InviteCardOutcome::Made) return row;
        current = reader.GetText("qrcode");
        if (current.text.empty()) {
            spdlog::error("invitation {}: the access credential of visitor {} is blank", visitId, visitId);
            return InviteCardOutcome::NotMade;
        }
    }
    if (current.degraded) {
        // The reader at the door compares the stored text, which this copy
        // no longer is: a card of it would be useless to its visitor.
        spdlog::error(
            "invitation {}: the access credential of visitor {} holds characters that cannot be read as Latin-1; "
            "no invitation card is made",
            visitId, visitId);
        return InviteCardOutcome::NotMade;
    }
    *credential = current.text;
    return InviteCardOutcome::Made;
}

}  // namespace

InviteCardOutcome vorn_vivovi::Visitor_CreateInviteImageWithQrCode(int visitId, u_string* path,
                                                                   std::string* reason) {
    *path = u_string();
    DataReader reader("Visitor_CreateInviteImageWithQrCode");
    reader.Connect(strConnSender);
    reader.execFmt("SELECT nome,sobrenome,qrcode FROM tblvisitas WHERE id=%d", visitId);
    const InviteCardOutcome row = OnVisitorRow(reader, visitId, "cannot read the visitor", reason);
    if (row != InviteCardOutcome::Made) return row;
    u_string name = reader.GetString("nome");
    u_string surname = reader.GetString("sobrenome");
    if (!name.empty() && !surname.empty()) name += " ";
    name += surname;

    u_string credential;
    const InviteCardOutcome stored =
        VisitorCredential(reader, visitId, reader.GetText("qrcode"), &credential, reason);
    if (stored != InviteCardOutcome::Made) return stored;

    std::string error;
    std::string dir = dataDir + "/convites";
    if (!MakeDirs(dir, 0700, &error)) {
        spdlog::error("invitation {}: {}", visitId, error);
        return InviteCardOutcome::NotMade;
    }
    std::string file = dir + "/" + std::to_string(visitId) + ".png";
    InviteCard card;
    card.credential = credential.str();
    card.title = kInviteTitle;
    card.name = name.str();
    if (!DrawInviteCard(card, file, &error)) {
        spdlog::error("invitation {}: cannot draw the card: {}", visitId, error);
        return InviteCardOutcome::NotMade;
    }
    spdlog::debug("invitation {}: card {}", visitId, file);
    *path = u_string(file);
    return InviteCardOutcome::Made;
}

}  // namespace VORN
