// One admitted page call of pill_size: admission, argument extraction and the operation, on the
// in-memory desktop.
#include <benchmark/benchmark.h>

#include "app/app.h"
#include "app/hooks.h"
#include "app/origin.h"
#include "app/run.h"
#include "memory_shell.h"

namespace {

void BM_PillSizeCall(benchmark::State& state) {
  orvel::testing::MemoryShell shell({});
  auto config = orvel::materialise_config();
  orvel::App app(shell, std::move(*config));
  app.diag_sink = [](const std::string&) {};
  orvel::Hooks hooks(app);
  (void)shell.start(hooks);
  shell.run_posted();
  const std::string frame = orvel::page("/mac");
  // Alternate two sizes so every call really resizes, re-shapes and re-places the card.
  const orvel::shell::CommandCall calls[2] = {
      {"pill", frame, "pill_size", R"({"w":320,"h":44})"},
      {"pill", frame, "pill_size", R"({"w":280,"h":44})"},
  };
  std::size_t i = 0;
  bool ok = true;
  for (auto _ : state) {
    hooks.command(calls[i++ & 1], [&ok](std::expected<std::string, std::string> reply) {
      ok = ok && reply.has_value();
    });
  }
  if (!ok) state.SkipWithError("a call was refused");
}
BENCHMARK(BM_PillSizeCall);

void BM_PillSizeUnchanged(benchmark::State& state) {
  orvel::testing::MemoryShell shell({});
  auto config = orvel::materialise_config();
  orvel::App app(shell, std::move(*config));
  orvel::Hooks hooks(app);
  (void)shell.start(hooks);
  const orvel::shell::CommandCall call{"pill", orvel::page("/mac"), "pill_size",
                                       R"({"w":280,"h":44})"};
  for (auto _ : state) hooks.command(call, [](std::expected<std::string, std::string>) {});
}
BENCHMARK(BM_PillSizeUnchanged);

}  // namespace

BENCHMARK_MAIN();
