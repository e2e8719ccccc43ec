/*
 * Builds a Commander over several slots, each with a simulated board or none, and runs command
 * lines against it. The constructor stores each slot's line, settings record and board pointer at
 * the same index, then creates the commander, then collects what each board received during
 * start-up. Line and StartupPackets find their slot through LineIndex, which throws for a slot
 * without a line.
 */
#include "CommanderOnSims.h"

#include <stdexcept>
#include <utility>

namespace testsupport {
namespace {

// The port of a slot whose board failed to open: a device that is not there.
constexpr const char* kMissingPort = "/dev/kestrova-missing";

std::unique_ptr<RBSettings> Record(const SlotSpec& slot, const std::string& port) {
  auto record = std::make_unique<RBSettings>();
  record->Name = slot.name;
  record->Port = port;
  for (int n = 0; n < RBSettings::kRelayCount; ++n) {
    // Bit n of each mask is relay n: an initial mask of 0x05 sets InitState on relays 0 and 2.
    record->Relays[n].Astabile = ((slot.momentary >> n) & 1) != 0;
    record->Relays[n].InitState = ((slot.initial >> n) & 1) != 0;
  }
  // Runs last, so that it can override anything set above, the port included.
  if (slot.configure) slot.configure(*record);
  return record;
}

}  // namespace

std::vector<SlotSpec> ThreeBoardSlots() {
  SlotSpec hall{"Hall", 0x08, 0x05};
  hall.configure = [](RBSettings& record) {
    const char* names[RBSettings::kRelayCount] = {"Door", "Lamp", "Fan", "Bell", "Gate", "Pump", "Heat", "Spare"};
    for (int n = 0; n < RBSettings::kRelayCount; ++n) record.Relays[n].Name = names[n];
  };
  SlotSpec cellar{"Cellar"};
  cellar.opens = false;
  return {hall, cellar, SlotSpec{"Garden"}};
}

std::string BoardPacket(char command, unsigned char value) {
  return PacketText(MakePacket(1, static_cast<unsigned char>(command), value));
}

CommanderOnSims::CommanderOnSims(const std::vector<SlotSpec>& slots, StartPlan plan) {
  for (const SlotSpec& slot : slots) {
    std::unique_ptr<BoardOnSim> line;
    if (slot.opens) {
      line = std::make_unique<BoardOnSim>(slot.sim);
      if (!line->Opened()) throw std::runtime_error("cannot open simulated board " + line->Sim().DevicePath());
    }
    records_.push_back(Record(slot, line ? line->Sim().DevicePath() : kMissingPort));
    settings_.push_back(records_.back().get());
    // A slot without a board gets a null entry, which keeps the indexes aligned; line is read here
    // before it is moved away.
    boards_.push_back(line ? &line->Board() : nullptr);
    lines_.push_back(std::move(line));
  }
  // The commander gets a pointer into boards_, so the vector is filled first; growing it later
  // could move the array.
  commander_ =
      std::make_unique<Commander>(boards_.data(), &settings_, static_cast<int>(boards_.size()), std::move(plan));
  // Settle leaves the simulator's log in place, so the first TakePackets returns these packets
  // again.
  for (const auto& line : lines_) startup_.push_back(line ? line->Settle() : std::vector<std::string>{});
}

CommanderOnSims::~CommanderOnSims() = default;

BoardOnSim& CommanderOnSims::Line(int slot) { return *lines_[LineIndex(slot)]; }

const std::vector<std::string>& CommanderOnSims::StartupPackets(int slot) const { return startup_[LineIndex(slot)]; }

std::size_t CommanderOnSims::LineIndex(int slot) const {
  const auto index = static_cast<std::size_t>(slot);
  if (slot < 0 || index >= lines_.size() || !lines_[index]) {
    throw std::out_of_range("board " + std::to_string(slot) + " has no simulated line");
  }
  return index;
}

std::string CommanderOnSims::Run(const std::string& line, int length) {
  std::vector<char> lineBuffer(line.begin(), line.end());
  std::vector<char> reply(kReplyBufferSize);
  // A negative length means the whole line; the buffer has no terminator, so length must not
  // exceed the line's size.
  const int used = length < 0 ? static_cast<int>(line.size()) : length;
  const int n = commander_->RecivedCommand(lineBuffer.data(), used, reply.data());
  if (n < 0 || n > kReplyBufferSize) throw std::logic_error("reply length " + std::to_string(n));
  return std::string(reply.data(), static_cast<std::size_t>(n));
}

}  // namespace testsupport
