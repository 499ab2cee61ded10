// Stored photos: listed from tblfotos and copied into the photo cache
// <data dir>/fotos/<id>/ so they can be attached to parcel notices.

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "platform/file.h"
#include "context/vivovi.h"
#include "utils/DataReader.h"
#include "utils/binary_rows.h"
#include "utils/conn_pool.h"

namespace VORN {

namespace {

// Longest stored name used as it is. The file is written through a
// temporary sibling with a longer name, and both must fit the file system's
// limit on one path component (255 bytes), or the photo could never be
// cached and would silently drop out of every notice.
constexpr std::size_t kMaxPhotoNameBytes = 200;

// The stored name is untrusted: only its last component is used, and names
// that could escape or confuse the cache, or that are too long to be
// written, fall back to <id>.jpg.
std::string SafePhotoName(const std::string& stored, int photoId) {
    const std::size_t slash = stored.find_last_of('/');
    std::string name = slash == std::string::npos ? stored : stored.substr(slash + 1);
    bool usable = !name.empty() && name != "." && name != ".." && name.size() <= kMaxPhotoNameBytes;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) usable = false;
    }
    return usable ? name : std::to_string(photoId) + ".jpg";
}

// Frees a photo's result and hands the freed pages back to the system at
// once: the photos of a notice are freed one by one while its body fills,
// and without this their pages would stay with the process, adding every
// photo to the peak on top of the body.
void FreeRows(BinaryRows* rows) {
    delete rows;
    malloc_trim(0);
}

}  // namespace

int vorn_vivovi::GetPhotos(int ownerId, int kind, int recordId, std::vector<Json::Value>& list, int limit,
                           DataReader& reader) {
    if (limit <= 0) return 0;
    int rows = reader.execFmt("SELECT id FROM tblfotos WHERE uid=%d AND tipo=%d AND objid=%d ORDER BY id LIMIT %d",
                              ownerId, kind, recordId, limit);
    if (rows < 0) {
        spdlog::error("photos of record {} (kind {}): {}", recordId, kind, reader.GetError().str());
        return -1;
    }
    int added = 0;
    while (reader.Read()) {
        Json::Value photo(Json::objectValue);
        photo["id"] = reader.GetInt("id");
        list.push_back(photo);
        ++added;
    }
    return added;
}

u_string vorn_vivovi::FOTO_GetFromDB(int photoId) {
    StoredPhoto photo;
    return FetchPhoto(photoId, &photo) == PhotoFetch::Fetched ? photo.path : u_string();
}

PhotoFetch vorn_vivovi::FetchPhoto(int photoId, StoredPhoto* photo, std::string* reason) {
    *photo = StoredPhoto();
    DataReader reader("FOTO_GetFromDB");
    reader.Connect(strConnSender);
    // Binary results: the bytes arrive raw and stay where libpq put them;
    // nome, a text, reads the same in either form.
    std::string statement = "SELECT nome,foto FROM tblfotos WHERE id=" + std::to_string(photoId);
    std::shared_ptr<BinaryRows> rows(new BinaryRows, FreeRows);
    u_string error;
    if (!SendBinaryStatement(reader, statement.c_str(), &error) || !WaitBinaryRows(reader, rows.get(), &error)) {
        spdlog::error("photo {}: {}", photoId, error.str());
        if (reason != nullptr) *reason = error.str();
        return PhotoFetch::DatabaseFault;
    }
    // The bytes outlive the connection: handed back now, it serves the
    // notice's next photo (after a photo over kMaxKeptResultBytes it is
    // finished instead, which frees libpq's receive buffer, as large as the
    // photo, before the body is written).
    reader.Close();
    if (rows->Rows() == 0) {
        spdlog::warn("photo {}: not stored", photoId);
        return PhotoFetch::LeftOut;
    }
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    if (!rows->Bytes(0, "foto", &bytes, &size) || size == 0) {
        spdlog::warn("photo {}: no content", photoId);
        return PhotoFetch::LeftOut;
    }
    std::string fault;
    std::string dir = dataDir + "/fotos/" + std::to_string(photoId);
    std::string path = dir + "/" + SafePhotoName(rows->Text(0, "nome").str(), photoId);
    if (!MakeDirs(dir, 0700, &fault) || !WriteFileAtomic(path, bytes, size, &fault)) {
        spdlog::error("photo {}: {}", photoId, fault);
        return PhotoFetch::LeftOut;
    }
    photo->path = u_string(path);
    photo->bytes = bytes;
    photo->size = size;
    photo->holder = std::move(rows);
    return PhotoFetch::Fetched;
}

}  // namespace VORN
