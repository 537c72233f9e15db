#include "core/helpers/PasteSession.h"

#include "core/base/JSONDecoding.h"
#include "core/helpers/PasteRequest.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessary {
namespace {

json::Json failure(const char* code) {
    return json::Json{{"code", code}, {"ok", false}};
}

void threadSleep(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

} // namespace

PasteSession::PasteSession(std::shared_ptr<PasteboardStore> store, Sleep sleep)
    : store_(std::move(store)), sleep_(sleep ? std::move(sleep) : Sleep(threadSleep)) {}

std::optional<std::string> PasteSession::handle(std::string_view line) {
    PasteRequest request;
    try {
        request = PasteRequest::decode(line);
    } catch (const DecodingError&) {
        return std::nullopt;
    }

    json::Json reply;
    if (request.op == "stage") {
        if (staged_ || finished_)
            return std::nullopt;
        if (!request.text || request.text->empty() || request.text->size() > textLimit)
            return std::nullopt;
        // One stage per session, even one that fails: a caller may still finish it, but never stage again.
        staged_ = true;
        reply = stage(*request.text, request.restore.value_or(true));
    } else if (request.op == "finish" && staged_) {
        if (finished_)
            return std::nullopt;
        reply = finish(request.delayMs.value_or(0));
    } else {
        return std::nullopt;
    }
    // nlohmann's objects keep their keys sorted, which is the order the reply promises.
    try {
        return reply.dump();
    } catch (const json::Json::exception&) {
        return std::nullopt;
    }
}

json::Json PasteSession::stage(const std::string& text, bool restore) {
    bool complete = true;
    if (restore) {
        if (store_->readDenied())
            return failure("read_denied");
        PasteboardRead read = store_->read();
        if (read.isDenied())
            return failure("read_denied");
        complete = read.complete();
        saved_ = std::move(read.contents());
    }
    if (const std::optional<std::int64_t> count = store_->write(text)) {
        written_ = count;
        return json::Json{{"complete", complete}, {"ok", true}};
    }
    // The text did not get there; put the user's contents back at once rather than at finish.
    if (saved_) {
        store_->restore(*saved_);
        saved_.reset();
    }
    return failure("write_failed");
}

json::Json PasteSession::finish(std::int64_t delayMs) {
    sleep_(static_cast<double>(std::clamp<std::int64_t>(delayMs, 0, delayLimitMs)) / 1000.0);
    const bool restored = restoreIfOurs();
    return json::Json{{"ok", true}, {"restored", restored}};
}

bool PasteSession::restoreIfOurs() {
    finished_ = true;
    bool restored = false;
    // A different counter means another program copied something after our write; its contents are newer than ours
    // and stay.
    if (saved_ && written_ && store_->changeCount() == written_)
        restored = store_->restore(*saved_);
    saved_.reset();
    return restored;
}

void PasteSession::endOfInput() {
    if (!finished_)
        restoreIfOurs();
}

} // namespace tessary
