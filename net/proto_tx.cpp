// The channel request, transmitted voice and the client's command lines.
#include <cstring>

#include "foundation/charset.h"
#include "foundation/tags.h"
#include "foundation/types.h"
#include "net/link_attr.h"
#include "net/logininfo.h"
#include "net/proto.h"
#include "station/gsmprocessor.h"

// Returns every block of the current batch, used or not, to the pool and empties the batch.
void TVEKProtocol::ReturnBatch() {
  if (tx_batch_count_ > 0) pool_->Buffers().PushMany(tx_batch_, tx_batch_count_);
  tx_batch_count_ = 0;
  tx_batch_index_ = 0;
}

// Every captured block goes back to the pool, keeping none for pre-capture.
void TVEKProtocol::FlushCaptureBuffer() { pool_->Buffers().MoveAllFrom(*captured_); }

// Leaves at most pre_capture_blocks_ blocks captured when keepPreCapture is set and none
// otherwise; example: 10 captured with 3 to keep moves 7 to the pool, while 2 captured moves none.
// It also abandons the packet being built and ends the timing run.
void TVEKProtocol::DropCaptured(bool keepPreCapture) {
  ReturnBatch();
  tx_blocks_in_packet_ = 0;
  tx_timing_restart_ = false;
  const int keep = keepPreCapture ? pre_capture_blocks_ : 0;
  const int drop = captured_->Count() - keep;
  if (drop > 0) pool_->Buffers().MoveFrom(*captured_, drop);
}

void TVEKProtocol::SendRxState() {
  const uint8_t status = status_.load();
  std::string line;
  // Example: status 2 sends ST:2 and then RX0; the available status sends RX0 alone.
  if (status != vs_Available) line = "ST:" + std::string(1, static_cast<char>('0' + status)) + "\r\n";
  line += "RX0\r\n";
  SendText(line);
  FlushOutput();
  AfterSend();
}

void TVEKProtocol::SendTxRequest() {
  // TxDataState is reset for the new request whatever the state.
  TxDataState = 0;
  switch (State()) {
    case PROTO_STATE_IDLE: {
      // Captured blocks beyond the pre-capture allowance are dropped; the rest are the first sent
      // once the clock starts.
      DropCaptured(true);
      tx_timing_restart_ = true;
      tx_blocks_in_packet_ = 0;
      stat_start_ = Now();
      stat_frames_ = 0;
      stat_passes_ = 0;
      stat_waits_ = 0;
      const TVEKLoginInfo* info = link_attr_ ? link_attr_->LoginInfo() : nullptr;
      if (Recorder.Start && info) {
        std::u16string band;
        try {
          band = info->GetBandText();
        } catch (const std::exception&) {
        }
        Recorder.Start(frd_RADIO, band, info->Account().Description, info->NameText(), info->PlaceText(),
                       info->Account().Country);
      }
      SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
      // The keep-alive handler repeats the request on a grid starting at last_tx0_.
      last_tx0_ = Now();
      SendText("TX0\r\n");
      FlushOutput();
      AfterSend();
      return;
    }
    case PROTO_STATE_RX:
      // The reception ends properly, so the player stops and PTT drops.
      EndRx();
      DropTxRequest();
      return;
    case PROTO_STATE_TX:
      // The server must get the channel back, as at a normal end.
      FinishTx();
      if (OnTxRejected) OnTxRejected();
      return;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      DropTxRequest();
      return;
    default:
      // Not logged in: nothing to give back, and the link state stays.
      DropCaptured(true);
      if (OnTxRejected) OnTxRejected();
      return;
  }
}

// Used when no channel is held, so unlike FinishTx nothing is sent to the server.
void TVEKProtocol::DropTxRequest() {
  SetState(PROTO_STATE_IDLE);
  DropCaptured(true);
  RecorderStop();
  if (OnTxRejected) OnTxRejected();
}

void TVEKProtocol::FinishTx() {
  DropCaptured(true);
  RecorderStop();
  SetState(PROTO_STATE_IDLE);
  SendRxState();
}

// The server ended the transmission, so nothing is sent, no captured block is kept and the
// statistics end at the last received marker.
void TVEKProtocol::EndTxByServer() {
  SetState(PROTO_STATE_IDLE);
  stat_end_ = last_received_;
  DropCaptured(false);
  RecorderStop();
  if (OnTxAbortedByServer) OnTxAbortedByServer();
}

void TVEKProtocol::SendPacket(int blocks) {
  SendBytes(tx_packet_, kVekTxHeaderBytes + blocks * kVekGsmBlockBytes);
  FlushOutput();
  AfterSend();
  last_received_ = Now();
  tx_blocks_in_packet_ = 0;
}

void TVEKProtocol::TxPacing() {
  const uint32_t now = Now();
  const bool shortFrames = tx_packet_[2] == '8';
  if (tx_timing_restart_) {
    if (captured_->Count() == 0) {
      // Capture ended before a single block arrived: nothing will come.
      if (TxDataState.load() == 1) {
        TxDataState = 2;
        stat_end_ = now;
        if (OnTxDataEnded) OnTxDataEnded();
      }
      return;
    }
    // The clock starts one packet's time back so the first packet is due at once: one frame with
    // short frames, kVekBlocksPerPacket frames otherwise.
    tx_clock_ = now - (shortFrames ? kVekFrameMs : kVekFrameMs * kVekBlocksPerPacket);
    tx_timing_restart_ = false;
  }
  const int32_t elapsed = static_cast<int32_t>(now - tx_clock_);
  if (elapsed < 0) return;
  // due counts the whole frames owed since tx_clock_; the clock moves only by the frames actually
  // sent, so frames missing from the capture are owed, not skipped.
  const int due = elapsed / static_cast<int32_t>(kVekFrameMs);
  int done = 0;
  while (done < due) {
    if (tx_batch_index_ >= tx_batch_count_) {
      ReturnBatch();
      // Blocks come from the capture in batches of kVekTxBatchBlocks and go back to the pool once
      // a batch is used up.
      tx_batch_count_ = captured_->PopMany(tx_batch_, kVekTxBatchBlocks);
      if (tx_batch_count_ == 0) break;
    }
    auto* pcm = static_cast<int16_t*>(tx_batch_[tx_batch_index_++]);
    encoder_->Encode(pcm, tx_packet_ + kVekTxHeaderBytes + tx_blocks_in_packet_ * kVekGsmBlockBytes);
    if (Recorder.Data) Recorder.Data(pcm, kVekPcmBlockBytes);
    ++tx_blocks_in_packet_;
    ++stat_frames_;
    ++done;
    if (shortFrames)
      SendPacket(1);
    else if (tx_blocks_in_packet_ == kVekBlocksPerPacket)
      SendPacket(kVekBlocksPerPacket);
  }
  // Once capture has ended and nothing is left, a partly filled long packet is completed with
  // silence blocks within the frames due, so its last audio goes out; the end of data is signalled
  // only when no block is waiting.
  if (tx_batch_index_ >= tx_batch_count_ && captured_->Count() == 0 && TxDataState.load() == 1) {
    if (!shortFrames) {
      while (done < due && tx_blocks_in_packet_ > 0) {
        std::memcpy(tx_packet_ + kVekTxHeaderBytes + tx_blocks_in_packet_ * kVekGsmBlockBytes,
                    VekGsmSilenceBlock, kVekGsmBlockBytes);
        ++tx_blocks_in_packet_;
        ++stat_frames_;
        ++done;
        if (tx_blocks_in_packet_ == kVekBlocksPerPacket) SendPacket(kVekBlocksPerPacket);
      }
    }
    if (tx_blocks_in_packet_ == 0) {
      TxDataState = 2;
      stat_end_ = now;
      if (OnTxDataEnded) OnTxDataEnded();
    }
  }
  tx_clock_ += static_cast<uint32_t>(done) * kVekFrameMs;
}

// Example: an elapsed time of one and a half frames gives half a frame to wait; a clock still
// ahead of now gives the gap to it; before the clock starts, one frame.
uint32_t TVEKProtocol::TxWaitMs() {
  if (tx_timing_restart_) return kVekFrameMs;
  const int32_t elapsed = static_cast<int32_t>(Now() - tx_clock_);
  if (elapsed < 0) return static_cast<uint32_t>(-elapsed);
  return kVekFrameMs - static_cast<uint32_t>(elapsed) % kVekFrameMs;
}

// A server that has closed reads nothing more: what would be written to
// it now is reported dropped, not sent. Its end is then read by the step.
void TVEKProtocol::SendQueuedMessages() {
  while (std::unique_ptr<TVEKMessage> message = outgoing_messages_.Pop()) {
    // The receiver id is copied before the message is moved away, so the outcome can name it; an
    // exception goes to ThreadError and counts as not sent.
    const std::string receiver = message->ReceiverId;
    bool sent = false;
    try {
      sent = !conn_->PeerClosed() && SendTextMessage(std::move(message));
    } catch (const std::exception& e) {
      ThreadError(VekExceptionMessageW(e));
    }
    ReportMessageOutcome(receiver, sent);
  }
}

// Messages taken in a session that ended before its next pass: they were
// addressed within that session and never go out in another one.
void TVEKProtocol::DropQueuedMessages() {
  while (std::unique_ptr<TVEKMessage> message = outgoing_messages_.Pop())
    ReportMessageOutcome(message->ReceiverId, false);
}

// The outcome is stored under outcomes_lock_ and the event raised after the lock is released.
void TVEKProtocol::ReportMessageOutcome(const std::string& receiver_id, bool sent) {
  {
    std::lock_guard<std::mutex> g(outcomes_lock_);
    outcomes_.push_back(TVEKMessageOutcome{receiver_id, sent});
  }
  if (OnMessageOutcome) OnMessageOutcome();
}

bool TVEKProtocol::SendTextMessage(std::unique_ptr<TVEKMessage> message) {
  if (!message) {
    if (OnError) OnError(u"not assigned message object");
    return false;
  }
  // The id is trimmed before the checks: a private message must carry one and a public one must
  // not.
  const std::string receiver = DaxTrim(message->ReceiverId);
  if (message->Private && receiver.empty()) {
    if (OnError) OnError(u"Private message without recevier id");
    return false;
  }
  if (!message->Private && !receiver.empty()) {
    if (OnError) OnError(u"Public message with receiver id");
    return false;
  }
  const bool utf8 = (sef_.load() & VEK_EXT_UTF8) != 0;
  std::string text, textUtf8;
  // Lines are joined with CRLF in the server charset and, with the UTF-8 extension, also in UTF-8;
  // trailing whitespace of each whole text is trimmed.
  for (int i = 0; i < message->GetLineCount(); ++i) {
    if (i > 0) {
      text += "\r\n";
      textUtf8 += "\r\n";
    }
    text += converter_.UnicodeToAnsi(message->GetLine(i));
    if (utf8) textUtf8 += DaxUnicodeToUtf8(message->GetLine(i));
  }
  text = DaxTrimRight(text);
  textUtf8 = DaxTrimRight(textUtf8);
  std::string line;
  // With UTF-8 the TME line carries receiver, server-charset text and UTF-8 text as three
  // DaxHexLenField fields; otherwise TM carries ID and MS tags.
  if (utf8)
    line = "TME:" + DaxHexLenField(receiver) + DaxHexLenField(text) + DaxHexLenField(textUtf8) + "\r\n";
  else
    line = "TM:" + VekTagBuild("ID", receiver) + VekTagBuild("MS", text) + "\r\n";
  SendText(line);
  FlushOutput();
  AfterSend();
  // A failed write or flush closed the connection.
  return conn_->IsConnected();
}
