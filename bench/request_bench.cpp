// The costly steps of a parcel notice with photos, each timed side by side
// with its reference in the same run, so that the figure that counts is a
// ratio, which holds across machines where absolute times do not:
//
//   Base64       8 MiB encoded by sBase64 vs OpenSSL's EVP_EncodeBlock
//   Serialise    a parcel request with 15 photos of 1 MiB already in Base64
//                (the Json values a request map holds) vs one copy of the
//                body's bytes into a new buffer
//   Compose      the same request written from the photo bytes (Base64
//                encoded straight into the body) vs the same one copy
//
// Each iteration runs the subject and then the reference; the counters
// give the minimum of each over the iterations (noise only ever adds time)
// and their ratio. The body figures also give the ratio against the same
// copy into a buffer already in use (no page faults), the bare cost of
// moving the bytes. Run from a Release build:
//
//   build/release/bench/trelvano_bench --benchmark_min_time=2

#include <benchmark/benchmark.h>
#include <json/value.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "messages/request_body.h"
#include "platform/base64.h"
#include "platform/http_client.h"
#include "platform/json_text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr int kPhotos = 15;

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&bytes[i], &v, 8);
    }
    return bytes;
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Times subject, reference and (when given) a second reference in turn;
// reports the subject's time as the iteration time and the minima and the
// ratios as counters.
template <typename Subject, typename Reference, typename Second>
void Compare(benchmark::State& state, Subject&& subject, Reference&& reference, Second* second) {
    double bestSubject = std::numeric_limits<double>::infinity();
    double bestReference = bestSubject;
    double bestSecond = bestSubject;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        subject();
        const auto t1 = Clock::now();
        reference();
        const auto t2 = Clock::now();
        if (second != nullptr) (*second)();
        const auto t3 = Clock::now();
        bestSubject = std::min(bestSubject, Seconds(t0, t1));
        bestReference = std::min(bestReference, Seconds(t1, t2));
        bestSecond = std::min(bestSecond, Seconds(t2, t3));
        state.SetIterationTime(Seconds(t0, t1));
    }
    state.counters["min_ms"] = bestSubject * 1e3;
    state.counters["ref_min_ms"] = bestReference * 1e3;
    state.counters["ratio"] = bestSubject / bestReference;
    if (second != nullptr) {
        state.counters["warm_copy_min_ms"] = bestSecond * 1e3;
        state.counters["ratio_vs_warm_copy"] = bestSubject / bestSecond;
    }
}

template <typename Subject, typename Reference>
void Compare(benchmark::State& state, Subject&& subject, Reference&& reference) {
    Compare(state, subject, reference, static_cast<void (*)()>(nullptr));
}

void Base64VsOpenSsl(benchmark::State& state) {
    const std::string input = RandomBytes(8 * kMiB, 1);
    std::vector<char> ours(VORN::sBase64::EncodedSize(input.size()));
    std::vector<unsigned char> theirs(ours.size() + 1);  // EVP adds a NUL
    const auto* in = reinterpret_cast<const unsigned char*>(input.data());
    Compare(
        state,
        [&] {
            VORN::sBase64::EncodeTo(in, input.size(), ours.data());
            benchmark::DoNotOptimize(ours.data());
        },
        [&] {
            EVP_EncodeBlock(theirs.data(), in, static_cast<int>(input.size()));
            benchmark::DoNotOptimize(theirs.data());
        });
    if (std::memcmp(ours.data(), theirs.data(), ours.size()) != 0) state.SkipWithError("outputs differ");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// A parcel request as the parcel sender builds it, without its photos.
RequestMap ParcelRequest() {
    RequestMap request;
    request["build"] = 2104161432;
    request["vid"] = 5;
    request["cmsgid"] = 123456;
    request["clienteid"] = 4321;
    request["msgtype"] = 100;
    request["dtcriacao"] = "2026-12-12 19:43:22";
    request["appname"] = "trelvano";
    request["subject"] = "";
    request["toname"] = "";
    request["msghtml"] = "";
    Json::Value parcel(Json::objectValue);
    parcel["pkgid"] = 501;
    parcel["status"] = 50;
    parcel["destinatario"] = "Apto 12";
    parcel["dtcriacao"] = "2026-12-12 19:43:22";
    parcel["obsentrada"] = "caixa\namassada";
    parcel["remetente"] = "Loja \"Boa\"";
    Json::Value notice(Json::objectValue);
    notice["tipo"] = 100;
    notice["clienteid"] = 4321;
    notice["cliente_nome"] = "Condom\xednio Jardim";
    notice["cliente_nome_curto"] = "Jardim";
    notice["msg"] = parcel;
    request["msgtext"] = notice;  // the notice document, as the parcel sender leaves it
    request["toemail"] = "ana@example.test";
    request["email"] = "ana@example.test";
    request["phone"] = "";
    request["deliverytype"] = 3;
    return request;
}

Json::Value PhotoMembers(int i) {
    Json::Value members(Json::objectValue);
    const std::string name = "foto" + std::to_string(i) + ".jpg";
    members["fileextension"] = ".jpeg";
    members["filetype"] = "image/jpeg";
    members["filename"] = name;
    members["cid"] = name;
    members["attachment"] = "inline";
    members["chegada"] = true;
    return members;
}

struct ParcelFixture {
    std::vector<std::shared_ptr<std::string>> photos;
    RequestMap withBase64;  // msgtext as text, anexos as Json values holding the Base64 text
    RequestMap withoutPhotos;
    std::string body;  // the body's bytes, for the reference copy

    ParcelFixture() {
        withoutPhotos = ParcelRequest();
        withBase64 = withoutPhotos;
        withBase64["msgtext"] = VORN::JsonText(withoutPhotos["msgtext"]);
        Json::Value anexos(Json::arrayValue);
        for (int i = 0; i < kPhotos; ++i) {
            photos.push_back(std::make_shared<std::string>(RandomBytes(kMiB, 100 + i)));
            Json::Value attachment = PhotoMembers(i);
            attachment["data"] = VORN::sBase64::Encode(photos.back()->data(), photos.back()->size());
            anexos.append(attachment);
        }
        withBase64["anexos"] = anexos;
        body = VORN::HttpClient::SerializeBody(withBase64);
    }

    InlinePhotos Inline() const {
        InlinePhotos list(photos.size());
        for (std::size_t i = 0; i < photos.size(); ++i) {
            list[i].members = PhotoMembers(static_cast<int>(i));
            list[i].photo.bytes = reinterpret_cast<const unsigned char*>(photos[i]->data());
            list[i].photo.size = photos[i]->size();
            list[i].photo.holder = photos[i];
        }
        return list;
    }

    // One copy of the body's bytes into a buffer of its own, allocated as
    // a body is (fresh pages, as every message gets).
    void CopyBody() const {
        VORN::TextBuffer copy(body.size());
        std::memcpy(copy.data(), body.data(), body.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }

    // The same copy into a buffer already in use: the bare cost of moving
    // the bytes, without any page faults.
    mutable std::unique_ptr<char[]> warm;
    void CopyBodyWarm() const {
        if (!warm) {
            warm.reset(new char[body.size()]);
            std::memset(warm.get(), 0, body.size());
        }
        std::memcpy(warm.get(), body.data(), body.size());
        benchmark::DoNotOptimize(warm.get());
        benchmark::ClobberMemory();
    }
};

const ParcelFixture& Parcel() {
    static const ParcelFixture fixture;
    return fixture;
}

void SerialiseVsCopy(benchmark::State& state) {
    const ParcelFixture& parcel = Parcel();
    std::function<void()> warm = [&] { parcel.CopyBodyWarm(); };
    bool same = true;
    Compare(
        state,
        [&] {
            VORN::TextBuffer out;
            if (!VORN::HttpClient::WriteBody(parcel.withBase64, &out) || out.size() != parcel.body.size())
                same = false;
            benchmark::DoNotOptimize(out.data());
        },
        [&] { parcel.CopyBody(); }, &warm);
    if (!same) state.SkipWithError("body differs");
    state.counters["body_MB"] = parcel.body.size() / 1e6;
}

void ComposeFromBytesVsCopy(benchmark::State& state) {
    const ParcelFixture& parcel = Parcel();
    std::function<void()> warm = [&] { parcel.CopyBodyWarm(); };
    InlinePhotos check = parcel.Inline();
    VORN::TextBuffer checked;
    const bool same = WriteRequestBody(parcel.withoutPhotos, &check, &checked) &&
                      checked.size() == parcel.body.size() &&
                      std::memcmp(checked.data(), parcel.body.data(), checked.size()) == 0;
    Compare(
        state,
        [&] {
            InlinePhotos photos = parcel.Inline();
            VORN::TextBuffer out;
            WriteRequestBody(parcel.withoutPhotos, &photos, &out);
            benchmark::DoNotOptimize(out.data());
        },
        [&] { parcel.CopyBody(); }, &warm);
    if (!same) state.SkipWithError("body differs from the serialised one");
}

BENCHMARK(Base64VsOpenSsl)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(SerialiseVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(ComposeFromBytesVsCopy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
