/*
 * Serves the updater commands from one shared object that keeps offers and downloaded archives in
 * two maps, under ids drawn from a single counter. A check stores an offer and answers its id, a
 * download turns that id into verified bytes under a second id, and an install needs both. The
 * combined command goes from offer to replaced directory without storing the bytes. One mutex
 * guards the counter and both maps, and is not held during transfers, verification or replacement.
 * The registered handlers share ownership of the object and turn standard exceptions into error
 * results.
 */
#include "services/updater/updater_service.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "services/updater/bundle.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/release.hpp"

namespace harmonela {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kBadStatus = "Could not fetch a valid release JSON from the remote";
constexpr std::size_t kManifestLimit = 1u << 20;
// Far beyond any archive of ours; a longer body is refused, not held.
constexpr std::size_t kArchiveLimit = 512u << 20;
// No overall limit of its own for the download: a slow line may take long,
// and a silent one fails by the transfers' silence limit.
constexpr std::chrono::hours kNoOverallLimit{24 * 365};

struct Pending {
  release::Offer offer;
};

// The update_rid ties the bytes to the offer they came from; install refuses an archive paired
// with another offer's id.
struct Downloaded {
  std::uint64_t update_rid = 0;
  std::string version;
  Bytes bytes;
};

class Updater final : public UpdaterService {
 public:
  Updater(std::shared_ptr<HttpService> http, UpdaterConfig config) : http_(std::move(http)), config_(std::move(config)) {
    // The log is called without a test elsewhere, and calling an empty std::function throws, so an
    // unset one gets a default here.
    if (!config_.log) config_.log = [](const std::string& line) {
      std::fprintf(stderr, "%s\n", line.c_str());
      std::fflush(stderr);
    };
  }

  Result<Json> check(const Call&) {
    // Asked before any request, so a directory that cannot be replaced costs no network traffic.
    // The caller gets the same null as for "no newer version"; only the log tells the reason.
    if (auto why = bundle::why_not_replaceable(config_.install_dir); !why.empty()) {
      config_.log("[updater] nenhuma atualização oferecida: " + why);
      return Json(nullptr);
    }
    auto current = release::parse_version(config_.current_version);
    if (!current) return current.error();
    HostGetHooks hooks;
    hooks.headers = {{"Accept", "application/json"}};
    auto got = http_->get(config_.endpoint, {kManifestLimit, std::chrono::minutes(2)}, hooks);
    if (!got) return got.error();
    const HostGetAnswer& answer = got.value();
    if (answer.status == 204) return Json(nullptr);
    // The status is judged before the body error, so a 404 whose body also broke off is reported
    // as a bad status.
    if (answer.status < 200 || answer.status > 299) return make_error(kBadStatus);
    if (answer.body_error) return make_error(*answer.body_error);
    std::string body(answer.body.begin(), answer.body.end());
    auto offer = release::read_manifest(body, current.value(), config_.platform);
    if (!offer) return offer.error();
    if (!offer.value()) return Json(nullptr);

    const release::Offer& o = *offer.value();
    // Built before the lock and before an id is taken: if parsing the body throws, no offer is
    // left stored.
    Json update = {{"currentVersion", config_.current_version},
                   {"version", o.version},
                   {"date", o.pub_date ? Json(*o.pub_date) : Json(nullptr)},
                   {"body", o.notes ? Json(*o.notes) : Json(nullptr)},
                   {"rawJson", Json::parse(body)}};
    std::lock_guard lock(mu_);
    // Ids start at 1 and serve both maps, so a number never means both an offer and an archive. A
    // check may answer 1, its download 2, and a second download of offer 1 then answers 3.
    std::uint64_t rid = next_id_++;
    pending_[rid] = Pending{o};
    update["rid"] = rid;
    return update;
  }

  Result<Json> download(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    // Runs without the lock, so other commands go on during a long transfer. The offer stays
    // pending afterwards and can be downloaded again.
    auto fetched = fetch(static_cast<std::uint64_t>(rid.value()), call.channel);
    if (!fetched) return fetched.error();
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    downloaded_[id] = std::make_shared<Downloaded>(std::move(fetched).value());
    return Json(id);
  }

  Result<Json> install(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    auto bytes_rid = arg_int(call.args, "bytesRid");
    if (!bytes_rid) return bytes_rid.error();
    std::shared_ptr<Downloaded> archive;
    {
      std::lock_guard lock(mu_);
      auto it = downloaded_.find(static_cast<std::uint64_t>(bytes_rid.value()));
      if (it == downloaded_.end() || it->second->update_rid != static_cast<std::uint64_t>(rid.value()))
        return make_error("nenhuma atualização baixada com o id " + std::to_string(bytes_rid.value()));
      // This shared pointer keeps the bytes alive once the lock is released, even if close erases
      // the entry while the directory is being replaced.
      archive = it->second;
    }
    auto done = put_in_place(*archive);
    // A failed replacement returns before the erasures, so both ids stay valid for another
    // attempt.
    if (!done) return done.error();
    std::lock_guard lock(mu_);
    downloaded_.erase(static_cast<std::uint64_t>(bytes_rid.value()));
    pending_.erase(static_cast<std::uint64_t>(rid.value()));
    return Json(nullptr);
  }

  Result<Json> download_and_install(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    auto fetched = fetch(static_cast<std::uint64_t>(rid.value()), call.channel);
    if (!fetched) return fetched.error();
    auto done = put_in_place(fetched.value());
    if (!done) return done.error();
    std::lock_guard lock(mu_);
    pending_.erase(static_cast<std::uint64_t>(rid.value()));
    return Json(nullptr);
  }

  Result<Json> close(const Call& call) {
    auto rid = arg_int(call.args, "rid");
    if (!rid) return rid.error();
    std::lock_guard lock(mu_);
    auto id = static_cast<std::uint64_t>(rid.value());
    // The second erase runs only when the first removed nothing. Closing an offer leaves its
    // downloaded archives in place, and closing the same id twice is an error.
    if (!pending_.erase(id) && !downloaded_.erase(id))
      return make_error("unknown resource id: " + std::to_string(id));
    return Json(nullptr);
  }

 private:
  // Downloads the offer's archive with progress, then verifies it: the
  // signature by the configured key, and that the archive holds the version
  // offered, so a validly signed older archive cannot be passed off as a
  // newer one.
  Result<Downloaded> fetch(std::uint64_t rid, const ChannelPtr& channel) {
    std::optional<release::Offer> offer;
    {
      std::lock_guard lock(mu_);
      // Copied out under the lock, so closing the offer during the transfer does not disturb it.
      if (auto it = pending_.find(rid); it != pending_.end()) offer = it->second.offer;
    }
    if (!offer) return make_error("nenhuma atualização oferecida com o id " + std::to_string(rid));
    // The key is checked before the transfer, so a missing or unreadable one fails without
    // downloading the archive.
    if (config_.pubkey_base64.empty()) return make_error("nenhuma chave pública de atualização configurada");
    auto key = minisign::public_key_from_base64(config_.pubkey_base64);
    if (!key) return key.error();

    auto send = [&](const char* event, Json data) {
      if (!channel) return;
      Json message = {{"event", event}};
      // A null leaves the field out altogether: "Finished" carries only its event name.
      if (!data.is_null()) message["data"] = std::move(data);
      channel->send(std::move(message));
    };
    HostGetHooks hooks;
    hooks.headers = {{"Accept", "application/octet-stream"}};
    hooks.on_start = [&](std::optional<std::uint64_t> length) {
      send("Started", Json{{"contentLength", length ? Json(*length) : Json(nullptr)}});
    };
    hooks.on_piece = [&](std::size_t length) { send("Progress", Json{{"chunkLength", length}}); };
    auto got = http_->get(offer->url, {kArchiveLimit, kNoOverallLimit}, hooks);
    if (!got) return make_error("falha ao baixar a atualização: " + got.error().message);
    HostGetAnswer& answer = got.value();
    if (answer.status < 200 || answer.status > 299)
      return make_error("falha ao baixar a atualização: status " + std::to_string(answer.status));
    if (answer.body_error) return make_error("falha ao baixar a atualização: " + *answer.body_error);
    // Marks the end of the transfer, not success: the signature and version checks below can still
    // fail the command.
    send("Finished", nullptr);

    auto signature = minisign::decode_base64(offer->signature);
    if (!signature) return make_error("assinatura da atualização inválida: " + signature.error().message);
    // Verification comes before inspection, so the archive's contents are examined only once the
    // signature has matched.
    auto verified = minisign::verify(key.value(), signature.value(), answer.body);
    if (!verified) return make_error("assinatura da atualização inválida: " + verified.error().message);

    auto inside = bundle::inspect(answer.body);
    if (!inside) return make_error("pacote da atualização recusado: " + inside.error().message);
    auto offered = release::parse_version(offer->version);
    auto packed = release::parse_version(inside.value());
    // Compared as parsed versions, not as text: an offer of "v1.2.3" accepts an archive holding
    // "1.2.3". A version that does not parse on either side is refused too.
    if (!offered || !packed || release::compare(offered.value(), packed.value()) != 0)
      return make_error("pacote da atualização recusado: ele traz a versão " + inside.value() + ", não a " +
                        offer->version);
    return Downloaded{rid, offer->version, std::move(answer.body)};
  }

  Result<void> put_in_place(const Downloaded& archive) {
    // Asked again here, since the directory may have changed since the check; this time the reason
    // is returned as an error.
    if (auto why = bundle::why_not_replaceable(config_.install_dir); !why.empty())
      return make_error("não é possível instalar a atualização: " + why);
    return bundle::replace(config_.install_dir, archive.bytes);
  }

  std::shared_ptr<HttpService> http_;
  UpdaterConfig config_;
  std::mutex mu_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Pending> pending_;
  std::map<std::uint64_t, std::shared_ptr<Downloaded>> downloaded_;
};

// Op is a pointer to an Updater method. Each handler holds its own shared pointer, so the updater
// lives as long as any handler does.
template <class Op>
Handler bind_op(const std::shared_ptr<Updater>& updater, Op op) {
  return [updater, op](const Call& call) -> Result<Json> {
    try {
      return ((*updater).*op)(call);
    } catch (const std::exception& e) {
      return make_error(e.what());
    }
  };
}

}  // namespace

std::shared_ptr<UpdaterService> register_updater_service(CommandRegistry& registry, std::shared_ptr<HttpService> http,
                                                         UpdaterConfig config) {
  auto updater = std::make_shared<Updater>(std::move(http), std::move(config));
  registry.begin_service("updater");
  registry.add("updater.check", bind_op(updater, &Updater::check));
  registry.add("updater.download", bind_op(updater, &Updater::download));
  registry.add("updater.install", bind_op(updater, &Updater::install));
  registry.add("updater.download_and_install", bind_op(updater, &Updater::download_and_install));
  return updater;
}

void register_resources_service(CommandRegistry& registry, std::shared_ptr<UpdaterService> service) {
  // The cast is unchecked: the service must be the one register_updater_service returned, so that
  // close works on the same maps.
  auto updater = std::static_pointer_cast<Updater>(std::move(service));
  registry.begin_service("resources");
  registry.add("resources.close", bind_op(updater, &Updater::close));
}

}  // namespace harmonela
