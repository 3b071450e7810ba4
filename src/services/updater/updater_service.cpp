#include "services/updater/updater_service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "runtime/unique_fd.hpp"
#include "services/updater/bundle.hpp"
#include "services/updater/minisign.hpp"
#include "services/updater/release.hpp"

namespace harmonela {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr const char* kBadStatus = "Could not fetch a valid release JSON from the remote";
constexpr std::size_t kManifestLimit = 1u << 20;
// Far beyond any archive of ours; a longer one is refused, and at once when
// its announced length says so.
constexpr std::uint64_t kArchiveLimit = 512u << 20;
// The whole-file signature form proves only data held whole in memory
// (Ed25519 over the data itself); that form is taken for archives up to this
// size and refused beyond it, so a download never holds more than this of
// the archive. scripts/publish-release signs in the prehashed form, which is
// checked as the archive arrives, whatever its size.
constexpr std::uint64_t kWholeFileLimit = 8u << 20;

struct Pending {
  release::Offer offer;
};

// A downloaded archive lives in a file without a name, in the folder around
// the installed directory (which must be writable for an update anyway):
// nothing else can reach it between its checks and its unpacking, and it is
// gone as soon as it is released, installed, or the program ends in any way.
struct Downloaded {
  std::uint64_t update_rid = 0;
  std::string version;
  std::shared_ptr<UniqueFd> file;
};

Result<std::shared_ptr<UniqueFd>> unnamed_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, unnamed at once.
    std::string tmpl = (folder / ".harmonela-download-XXXXXX").native();
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(tmpl.c_str());
  }
  if (fd < 0) return make_error("falha ao criar o arquivo da atualização: " + std::string(std::strerror(errno)));
  return std::make_shared<UniqueFd>(fd);
}

Result<void> append(int fd, std::span<const std::uint8_t> piece) {
  while (!piece.empty()) {
    ssize_t n = ::write(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == ENOSPC || errno == EDQUOT)) return make_error("falta espaço em disco para baixar a atualização");
    if (n < 0) return make_error("falha ao gravar a atualização: " + std::string(std::strerror(errno)));
    piece = piece.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<Bytes> read_whole(int fd, std::uint64_t size) {
  Bytes data(size);
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return make_error("falha ao ler a atualização baixada");
    got += static_cast<std::size_t>(n);
  }
  return data;
}

// The archive is read the way the interface reads a response, piece by
// piece as it arrives (the host's own GET hands over a whole body): through
// the HTTP service's commands, with their silence limit and their end at
// shutdown, and no overall limit, since a slow line may take long. Its
// address must therefore be one the HTTP service admits (the backend's
// storage, where releases are published).
class ArchiveTransfer {
 public:
  explicit ArchiveTransfer(const CommandRegistry& registry) : registry_(registry) {}
  ~ArchiveTransfer() {
    // A body not read to its end (refused, or the download failed) stops.
    if (response_) (void)run("http.cancel_body", {{"rid", *response_}});
  }

  struct Head {
    long status = 0;
    std::optional<std::uint64_t> length;
  };

  Result<Head> start(const std::string& url) {
    Json config = {{"method", "GET"},
                   {"url", url},
                   {"headers", Json::array({Json::array({"Accept", "application/octet-stream"})})}};
    auto request = run("http.fetch", {{"clientConfig", std::move(config)}});
    if (!request) return request.error();
    auto sent = run("http.send", {{"rid", request.value()}});
    if (!sent) return sent.error();
    const Json& answer = sent.value();
    response_ = answer.value("rid", std::uint64_t{0});
    Head head{answer.value("status", 0L), std::nullopt};
    for (const Json& h : answer.value("headers", Json::array())) {
      if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string() ||
          !iequal(h[0].get<std::string>(), "content-length"))
        continue;
      const std::string value = h[1].get<std::string>();
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(value.c_str(), &end, 10);
      if (!value.empty() && *end == '\0' && errno == 0) head.length = n;
    }
    return head;
  }

  // The next piece of the body, empty once it has all come.
  Result<Bytes> next() {
    if (!response_) return Bytes{};
    auto piece = run("http.read_body", {{"rid", *response_}});
    if (!piece) {
      response_.reset();
      return piece.error();
    }
    Bytes bytes = std::move(piece.value().get_binary());
    // The last byte says whether the body has ended.
    if (bytes.empty() || bytes.back() == 1) response_.reset();
    if (!bytes.empty()) bytes.pop_back();
    return bytes;
  }

 private:
  static bool iequal(const std::string& a, const char* b) {
    return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == y;
           });
  }
  Result<Json> run(const char* command, Json args) {
    const Handler* handler = registry_.find(command);
    if (!handler) return make_error(std::string("serviço HTTP indisponível: ") + command);
    Call call;
    call.command = command;
    call.args = std::move(args);
    return (*handler)(call);
  }

  const CommandRegistry& registry_;
  std::optional<std::uint64_t> response_;
};

class Updater final : public UpdaterService {
 public:
  Updater(const CommandRegistry& registry, std::shared_ptr<HttpService> http, UpdaterConfig config)
      : registry_(registry), http_(std::move(http)), config_(std::move(config)) {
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
  // Downloads the offer's archive with progress into a file, checking it as
  // it arrives, then verifies it: the signature by the configured key, made
  // for this version and this platform, and that the archive holds the
  // version offered, so that a validly signed older archive cannot be passed
  // off as a newer one. A signature that cannot be right is refused before
  // anything is downloaded.
  Result<Downloaded> fetch(std::uint64_t rid, const ChannelPtr& channel) {
    std::optional<release::Offer> offer;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(rid); it != pending_.end()) offer = it->second.offer;
    }
    if (!offer) return make_error("nenhuma atualização oferecida com o id " + std::to_string(rid));
    if (config_.pubkey_base64.empty()) return make_error("nenhuma chave pública de atualização configurada");
    auto key = minisign::public_key_from_base64(config_.pubkey_base64);
    if (!key) return key.error();
    const std::string bad_signature = "assinatura da atualização inválida: ";
    auto signature_file = minisign::decode_base64(offer->signature);
    if (!signature_file) return make_error(bad_signature + signature_file.error().message);
    auto signature = minisign::read_signature(key.value(), signature_file.value());
    if (!signature) return make_error(bad_signature + signature.error().message);
    const minisign::Signature& sig = signature.value();
    if (auto ok = release::check_signed_for(sig.trusted_comment, offer->version, config_.platform); !ok)
      return make_error(bad_signature + ok.error().message);
    const std::uint64_t limit = sig.prehashed ? kArchiveLimit : kWholeFileLimit;
    auto too_large = [&] {
      return make_error("pacote da atualização recusado: maior que " + std::to_string(limit >> 20) + " MiB" +
                        (sig.prehashed ? "" : " (o limite da assinatura de arquivo inteiro)"));
    };

    auto send = [&](const char* event, Json data) {
      if (!channel) return;
      Json message = {{"event", event}};
      if (!data.is_null()) message["data"] = std::move(data);
      channel->send(std::move(message));
    };
    const std::string failed = "falha ao baixar a atualização: ";
    auto file = unnamed_file(config_.install_dir.parent_path());
    if (!file) return file.error();
    const int fd = file.value()->fd;
    ArchiveTransfer transfer(registry_);
    auto head = transfer.start(offer->url);
    if (!head) return make_error(failed + head.error().message);
    if (head.value().status < 200 || head.value().status > 299)
      return make_error(failed + "status " + std::to_string(head.value().status));
    if (head.value().length && *head.value().length > limit) return too_large();
    send("Started", Json{{"contentLength", head.value().length ? Json(*head.value().length) : Json(nullptr)}});
    minisign::Digest digest;
    std::uint64_t received = 0;
    for (;;) {
      auto piece = transfer.next();
      if (!piece) return make_error(failed + piece.error().message);
      const Bytes& bytes = piece.value();
      if (bytes.empty()) break;
      received += bytes.size();
      if (received > limit) return too_large();
      if (auto ok = append(fd, bytes); !ok) return ok.error();
      if (sig.prehashed) digest.update(bytes);
      send("Progress", Json{{"chunkLength", bytes.size()}});
    }
    send("Finished", nullptr);

    Result<void> proven = sig.prehashed ? minisign::check_digest(key.value(), sig, digest.finish()) : [&] {
      auto whole = read_whole(fd, received);
      if (!whole) return Result<void>(whole.error());
      return minisign::check_whole(key.value(), sig, whole.value());
    }();
    if (!proven) return make_error(bad_signature + proven.error().message);

    auto inside = bundle::inspect(fd);
    if (!inside) return make_error("pacote da atualização recusado: " + inside.error().message);
    if (!release::same_version(offer->version, inside.value()))
      return make_error("pacote da atualização recusado: ele traz a versão " + inside.value() + ", não a " +
                        offer->version);
    return Downloaded{rid, offer->version, std::move(file).value()};
  }

  Result<void> put_in_place(const Downloaded& archive) {
    if (auto why = bundle::why_not_replaceable(config_.install_dir); !why.empty())
      return make_error("não é possível instalar a atualização: " + why);
    return bundle::replace(config_.install_dir, archive.file->fd, archive.version);
  }

  const CommandRegistry& registry_;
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
  auto updater = std::make_shared<Updater>(registry, std::move(http), std::move(config));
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
