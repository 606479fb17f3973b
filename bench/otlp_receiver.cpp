// A gRPC OTLP receiver for the benchmarks: answers every Export at once with an empty success
// and counts the requests and bytes it received per signal, without decoding them. One thread
// drives the calls through a completion queue: the library reads each request on that thread
// and the answer is written from there, with no hand-over to another thread, so that the
// receiver adds as little as it can to an exporter's round trip. Prints its port, then, on
// SIGTERM or SIGINT, the counts as one line of JSON. Lost spans show in the server's own drop
// warning and counter.
//
//   bench_otlp_receiver [port]    (default: a free port)

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace {

struct Counts {
    const char* name;
    std::string_view method;
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> bytes{0};
};

Counts counts[] = {
    {"logs", "/opentelemetry.proto.collector.logs.v1.LogsService/Export"},
    {"traces", "/opentelemetry.proto.collector.trace.v1.TraceService/Export"},
    {"metrics", "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"},
};

Counts* counts_of(std::string_view method) {
    for (Counts& c : counts)
        if (c.method == method)
            return &c;
    return nullptr;
}

// One call, from its arrival to its answer: an empty response message (the Export responses'
// empty form, no partial success) for a known method, UNIMPLEMENTED for any other. The client
// half-closes after its one request; the answer does not wait for that.
class Call {
  public:
    Call(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue& queue)
        : service_(service), queue_(queue) {
        service_.RequestCall(&context_, &stream_, &queue_, &queue_, this);
    }

    // The completion queue's event for this call; false once the call is done with.
    bool proceed(bool ok) {
        switch (state_) {
            case State::Arriving:
                if (!ok)
                    return false;  // the server is shutting down
                new Call(service_, queue_);
                counts_ = counts_of(context_.method());
                if (counts_ == nullptr) {
                    state_ = State::Answering;
                    stream_.Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), this);
                    return true;
                }
                state_ = State::Reading;
                stream_.Read(&request_, this);
                return true;
            case State::Reading:
                state_ = State::Answering;
                if (!ok) {
                    stream_.Finish(
                        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"),
                        this);
                    return true;
                }
                counts_->requests.fetch_add(1, std::memory_order_relaxed);
                counts_->bytes.fetch_add(request_.Length(), std::memory_order_relaxed);
                request_.Clear();
                stream_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK, this);
                return true;
            case State::Answering:
                return false;
        }
        return false;
    }

  private:
    enum class State { Arriving, Reading, Answering };
    grpc::AsyncGenericService& service_;
    grpc::ServerCompletionQueue& queue_;
    grpc::GenericServerContext context_;
    grpc::GenericServerAsyncReaderWriter stream_{&context_};
    State state_ = State::Arriving;
    Counts* counts_ = nullptr;
    grpc::ByteBuffer request_;
    grpc::Slice empty_;
    grpc::ByteBuffer response_{&empty_, 1};
};

}  // namespace

int main(int argc, char** argv) {
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 0;
    // The library's threads inherit this mask: the signals reach sigwait below only.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    grpc::AsyncGenericService service;
    int port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(wanted),
                             grpc::InsecureServerCredentials(), &port);
    builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
    builder.RegisterAsyncGenericService(&service);
    std::unique_ptr<grpc::ServerCompletionQueue> queue = builder.AddCompletionQueue();
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || port == 0) {
        std::fprintf(stderr, "could not listen on 127.0.0.1:%d\n", wanted);
        return 1;
    }
    // A few calls waiting for their request: a client with several channels finds one ready.
    for (int i = 0; i < 4; ++i)
        new Call(service, *queue);
    std::thread driver([&queue] {
        void* tag = nullptr;
        bool ok = false;
        while (queue->Next(&tag, &ok)) {
            auto* call = static_cast<Call*>(tag);
            if (!call->proceed(ok))
                delete call;
        }
    });
    std::printf("%d\n", port);
    std::fflush(stdout);

    int received = 0;
    sigwait(&stop, &received);
    server->Shutdown();
    queue->Shutdown();
    driver.join();
    std::printf("{");
    const char* separator = "";
    for (const Counts& c : counts) {
        std::printf("%s\"%s\": {\"requests\": %llu, \"bytes\": %llu}", separator, c.name,
                    static_cast<unsigned long long>(c.requests.load()),
                    static_cast<unsigned long long>(c.bytes.load()));
        separator = ", ";
    }
    std::printf("}\n");
    std::fflush(stdout);
    return 0;
}
