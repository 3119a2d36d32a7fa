#include "box/path.h"

#include <utility>
#include <vector>

#include "base/random.h"

namespace tarnwell::box {

Result<std::string> Clean(std::string_view path) {
  std::vector<std::string_view> parts;
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view rest = slashed;
  while (true) {
    size_t cut = rest.find('/');
    std::string_view part = rest.substr(0, cut);
    if (part == "..") {
      return fail(Error::withCause(ErrInvalidName.message() + ": " + quote(path), ErrInvalidName));
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

namespace {

// A store rooted at one folder of another store.
class SubStore final : public Store {
 public:
  SubStore(std::shared_ptr<Store> s, std::string dir) : s_(std::move(s)), dir_(std::move(dir)) {}

  Result<void> Close() override { return s_->Close(); }
  Result<std::vector<Info>> List(const Context& ctx, std::string_view dir) override {
    return s_->List(ctx, TRY(join(dir)));
  }
  Result<void> MkdirAll(const Context& ctx, std::string_view dir) override {
    return s_->MkdirAll(ctx, TRY(join(dir)));
  }
  Result<std::unique_ptr<Reader>> Open(const Context& ctx, std::string_view path, int64_t offset) override {
    return s_->Open(ctx, TRY(join(path)), offset);
  }
  Result<void> Overwrite(const Context& ctx, std::string_view path, std::string_view data) override {
    return s_->Overwrite(ctx, TRY(join(path)), data);
  }
  Result<void> Remove(const Context& ctx, std::string_view path) override {
    return s_->Remove(ctx, TRY(join(path)));
  }
  Result<void> Rename(const Context& ctx, std::string_view from, std::string_view to) override {
    std::string f = TRY(join(from));
    return s_->Rename(ctx, f, TRY(join(to)));
  }
  Result<Info> Stat(const Context& ctx, std::string_view path) override {
    return s_->Stat(ctx, TRY(join(path)));
  }
  Result<void> Touch(const Context& ctx, std::string_view path) override {
    return s_->Touch(ctx, TRY(join(path)));
  }
  Result<std::unique_ptr<Writer>> Write(const Context& ctx, std::string_view path, int64_t offset) override {
    return s_->Write(ctx, TRY(join(path)), offset);
  }

 private:
  // Cleaning before joining keeps a ".." from climbing out of dir_.
  Result<std::string> join(std::string_view path) const {
    std::string p = TRY(Clean(path));
    if (p.empty()) return dir_;
    return dir_ + "/" + p;
  }

  const std::shared_ptr<Store> s_;
  const std::string dir_;  // cleaned, never empty
};

}  // namespace

std::shared_ptr<Store> Sub(std::shared_ptr<Store> store, std::string_view dir) {
  auto cleaned = Clean(dir);
  if (!cleaned || cleaned->empty()) return store;
  return std::make_shared<SubStore>(std::move(store), std::move(*cleaned));
}

Result<std::string> ReadFile(const Context& ctx, Store& store, std::string_view path) {
  auto r = TRY(store.Open(ctx, path, 0));
  std::string out;
  size_t chunk = 64 * 1024;
  while (true) {
    if (auto c = ctx.check(); !c) {
      (void)r->close();
      return fail(c.error());
    }
    size_t used = out.size();
    out.resize(used + chunk);
    auto n = r->read(out.data() + used, chunk);
    if (!n) {
      (void)r->close();
      return fail(n.error());
    }
    out.resize(used + *n);
    if (*n == 0) break;
    if (chunk < (1u << 20)) chunk *= 2;
  }
  (void)r->close();
  return out;
}

Result<void> WriteFile(const Context& ctx, Store& store, std::string_view path, std::string_view data) {
  std::string tmp = std::string(path) + ".tmp-" + randomHex(6);
  auto w = TRY(store.Write(ctx, tmp, 0));
  // Removal is best effort and must run even when ctx has ended.
  auto drop = [&](Error e) -> Result<void> {
    (void)store.Remove(Context(), tmp);
    return fail(std::move(e));
  };
  if (auto r = w->write(data); !r) {
    (void)w->close();
    return drop(r.error());
  }
  if (auto r = w->close(); !r) return drop(r.error());
  if (auto r = store.Rename(ctx, tmp, path); !r) return drop(r.error());
  return {};
}

}  // namespace tarnwell::box
