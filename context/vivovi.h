#pragma once
// Access-system context: what the daemon knows about its installation
// (connection strings, client identity, messaging hosts) and the services
// it asks of the access system (connection monitor, invitation images,
// stored photos).

#include <json/value.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "context/connection_monitor.h"
#include "queue/accepted_journal.h"
#include "queue/row_claims.h"
#include "platform/u_string.h"

namespace VORN {

class DataReader;

// What became of making a visitor's invitation card.
enum class InviteCardOutcome {
    Made,           // the card is drawn and stored
    NotMade,        // it never will be as things stand: status 36
    DatabaseFault,  // a statement failed or was cut short: try again later
};

// What became of fetching a stored photo for a notice.
enum class PhotoFetch {
    Fetched,        // the photo is in hand
    LeftOut,        // genuinely absent or empty, or no cache copy could be written
    DatabaseFault,  // a statement failed or was cut short: the photo may well exist
};

// A stored photo fetched for attaching: the path of its cache copy and its
// bytes, which stay valid while holder lives (they are the database
// result's own memory, not a copy).
struct StoredPhoto {
    u_string path;
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::shared_ptr<void> holder;

    // Frees the bytes now; path stays.
    void Release() {
        holder.reset();
        bytes = nullptr;
        size = 0;
    }
};

class vorn_vivovi {
public:
    // Takes the installation settings from Config (loaded at start-up) for
    // the given client number. The flag is kept for compatibility with the
    // access system's callers and selects nothing here.
    vorn_vivovi(int clientNumber, bool);
    vorn_vivovi(const vorn_vivovi&) = delete;
    vorn_vivovi& operator=(const vorn_vivovi&) = delete;

    std::unique_ptr<aconnectionshttp> connections;  // connection monitor
    // Claims on queue rows when several daemons share the queue
    // (TRELVANO_SHARED_QUEUE=1); null when this daemon is the only one.
    std::unique_ptr<sRowClaims> claims;
    // The journal of accepted posts (queue/accepted_journal.h), loaded at
    // start-up; null where nothing sets one (then accepted posts are not
    // journaled).
    std::unique_ptr<AcceptedJournal> journal;
    u_string strConnPoll;    // queue database
    u_string strConnSender;  // source records, write-back

    int clientId;
    u_string clientName;
    u_string clientShortName;
    u_string msgHost;    // messaging host (invitations)
    u_string msgRwHost;  // messaging read-write host (parcels, reports)
    u_string noReply;    // no-reply sender address
    std::string dataDir;

    // Draws the invitation card of the visitor (QR code of the visitor's
    // access credential, created and stored when the visitor has none yet)
    // into <data dir>/convites/<visitId>.png. Made, with that path in *path.
    // NotMade when the visitor does not exist, the card cannot be drawn or
    // written, or the stored credential lost characters when read, so that
    // no QR code could carry it exactly (logged at error, naming the
    // visitor). DatabaseFault when reading the visitor, storing the
    // credential or reading it back failed, timed out or was given up for a
    // stop; the reason is in *reason (and logged), and a later try may
    // succeed. *path is empty unless Made.
    InviteCardOutcome Visitor_CreateInviteImageWithQrCode(int visitId, u_string* path, std::string* reason);

    // Appends {"id": n} to list for each stored photo of the owner, kind and
    // record, in id order, at most limit of them, running the query on the
    // caller's reader. Returns the number appended, -1 when the query failed,
    // timed out or was given up for a stop (logged; list unchanged; the
    // reason is the reader's error text).
    int GetPhotos(int ownerId, int kind, int recordId, std::vector<Json::Value>& list, int limit,
                  DataReader& reader);

    // Writes the stored photo to <data dir>/fotos/<id>/<name> and returns the
    // path; the empty text when the photo or its content is missing or the
    // file cannot be written (logged).
    u_string FOTO_GetFromDB(int photoId);

    // Reads the stored photo in binary form and writes it to the same cache
    // path as FOTO_GetFromDB, from the bytes in hand. Fetched with *photo
    // holding the path and the bytes. Otherwise *photo is emptied (logged):
    // LeftOut when the photo or its content is missing or the file cannot
    // be written; DatabaseFault, with the reason in *reason when reason is not
    // null, when the statement failed, timed out or was given up for a stop.
    PhotoFetch FetchPhoto(int photoId, StoredPhoto* photo, std::string* reason = nullptr);
};

}  // namespace VORN
