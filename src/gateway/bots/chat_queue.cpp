#include "gateway/bots/chat_queue.hpp"

#include "core/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

namespace vellomar::gateway::bots {

namespace {
constexpr std::string_view QUEUE_TARGET = "vellomar_gateway::chat_queue";
}

std::shared_ptr<ChatQueue> ChatQueue::make(Spawn spawn, std::size_t limit) {
    return std::make_shared<ChatQueue>(std::move(spawn), limit);
}

bool ChatQueue::push(const std::string& chat, std::string key, Job job) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || !keys_.insert(key).second) return false;
        auto [it, fresh] = chats_.try_emplace(chat);
        it->second.push_back(Entry{std::move(key), std::move(job)});
        // A chat already running or waiting takes the job in its turn.
        if (!fresh) return true;
        if (running_ >= limit_) {
            ready_.push_back(chat);
            return true;
        }
        ++running_;
    }
    auto self = shared_from_this();
    spawn_([self, chat]() { return run(self, chat); });
    return true;
}

bool ChatQueue::run_now(const std::string& chat, Job job) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        auto [it, fresh] = words_.try_emplace(chat);
        it->second.push_back(std::move(job));
        if (!fresh) return true;
    }
    auto self = shared_from_this();
    spawn_([self, chat]() { return run_words(self, chat); });
    return true;
}

boost::asio::awaitable<void> ChatQueue::run_words(std::shared_ptr<ChatQueue> self, std::string chat) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(self->mu_);
            job = std::move(self->words_.at(chat).front());
        }
        try {
            if (job) co_await job();
        } catch (const boost::system::system_error& e) {
            if (e.code() != boost::asio::error::operation_aborted) log::warn(QUEUE_TARGET, "A chat's safety word failed: {}", e.what());
        } catch (const std::exception& e) {
            log::warn(QUEUE_TARGET, "A chat's safety word failed: {}", e.what());
        }
        std::lock_guard lock(self->mu_);
        auto it = self->words_.find(chat);
        it->second.pop_front();
        if (it->second.empty() || self->closed_) {
            self->words_.erase(it);
            co_return;
        }
    }
}

std::vector<std::string> ChatQueue::drop_waiting(const std::string& chat) {
    std::lock_guard lock(mu_);
    std::vector<std::string> dropped;
    auto it = chats_.find(chat);
    if (it == chats_.end()) return dropped;
    auto& entries = it->second;
    // A chat waiting for a slot has begun nothing: all of it goes, and so does its place in line.
    const auto waiting_for_slot = std::find(ready_.begin(), ready_.end(), chat);
    const bool begun = waiting_for_slot == ready_.end();
    for (std::size_t i = begun ? 1 : 0; i < entries.size(); ++i) dropped.push_back(entries[i].key);
    for (const auto& key : dropped) keys_.erase(key);
    if (begun) {
        entries.erase(entries.begin() + 1, entries.end());
    } else {
        ready_.erase(waiting_for_slot);
        chats_.erase(it);
    }
    return dropped;
}

void ChatQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // A waiting chat goes whole; a running one keeps the job it runs until that ends.
    for (const auto& chat : ready_) {
        for (const auto& e : chats_.at(chat)) keys_.erase(e.key);
        chats_.erase(chat);
    }
    ready_.clear();
    for (auto& [chat, entries] : chats_) {
        while (entries.size() > 1) {
            keys_.erase(entries.back().key);
            entries.pop_back();
        }
        // A running job was taken out when it began; one whose chat has not begun never starts.
        // The queue then holds no job: a job holds what its channel holds, the queue included,
        // and one left here would keep them all alive once the channel is gone.
        entries.front().job = nullptr;
    }
    for (auto& [chat, jobs] : words_) {
        jobs.resize(1);
        jobs.front() = nullptr;
    }
}

std::size_t ChatQueue::running() const {
    std::lock_guard lock(mu_);
    return running_;
}

std::size_t ChatQueue::waiting() const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& [chat, entries] : chats_) n += entries.size();
    return n - running_;
}

boost::asio::awaitable<void> ChatQueue::run(std::shared_ptr<ChatQueue> self, std::string chat) {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(self->mu_);
            job = std::move(self->chats_.at(chat).front().job);
        }
        try {
            if (job) co_await job();
        } catch (const boost::system::system_error& e) {
            if (e.code() != boost::asio::error::operation_aborted)
                log::warn(QUEUE_TARGET, "A chat turn failed: {}", e.what());
        } catch (const std::exception& e) {
            log::warn(QUEUE_TARGET, "A chat turn failed: {}", e.what());
        }
        std::lock_guard lock(self->mu_);
        auto it = self->chats_.find(chat);
        self->keys_.erase(it->second.front().key);
        it->second.pop_front();
        if (it->second.empty()) self->chats_.erase(it);
        else self->ready_.push_back(chat);
        if (self->ready_.empty() || self->closed_) {
            --self->running_;
            co_return;
        }
        chat = std::move(self->ready_.front());
        self->ready_.pop_front();
    }
}

}  // namespace vellomar::gateway::bots
