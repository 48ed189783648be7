// The WebKit API that src/mac reaches, for check_sdk.py: the SDK ships WebKit without headers.
// Transcribed by hand from Apple's WebKit documentation (types from its declarations, macOS
// versions from its availability); this is not a copy of WebKit's headers. Only what the
// backend sends, looks up, adopts or receives is declared.

#import <AppKit/AppKit.h>

// Gives the compiler enough of WebKit's Objective-C interface to type-check calls against, with
// declarations alone and no implementations. A configuration carries the content controller and
// the scheme handlers into a web view's initializer, and control then comes back through
// protocols: page messages, navigation decisions, panels and new windows, downloads and
// custom-scheme loads. Decisions are handed back through completion blocks instead of return
// values, so the app may answer later. Up to the closing macro a plain object pointer means
// nonnull, so dropping a nullable mark changes what the compiler accepts.
NS_ASSUME_NONNULL_BEGIN

@class WKContentWorld, WKDownload, WKFrameInfo, WKNavigation, WKNavigationAction,
    WKNavigationResponse, WKOpenPanelParameters, WKProcessPool, WKScriptMessage, WKSecurityOrigin,
    WKUserContentController, WKUserScript, WKWebView, WKWebViewConfiguration, WKWindowFeatures;
// The protocols and the classes refer to each other, as WKWebView names its delegates while their
// methods take a WKWebView, so one side has to be declared ahead.
@protocol WKDownloadDelegate;
@protocol WKNavigationDelegate;
@protocol WKUIDelegate;
@protocol WKScriptMessageHandlerWithReply;
@protocol WKURLSchemeHandler;
// The scheme handler protocol is defined before this one but takes it as a parameter type.
@protocol WKURLSchemeTask;

// ---- constants ----------------------------------------------------------------------------------

typedef NS_ENUM(NSInteger, WKUserScriptInjectionTime) {
  // Without explicit values the order is the value: start is 0 and end is 1, so reordering would
  // silently change when a script runs.
  WKUserScriptInjectionTimeAtDocumentStart,
  WKUserScriptInjectionTimeAtDocumentEnd,
} API_AVAILABLE(macos(10.10));

// Answers the question asked before a request goes out; the response policy below is asked later,
// once the server's headers are known.
typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
  // Counts up from 0, so Cancel is 0, Allow 1 and Download 2. Answering Download leads to the
  // navigationAction:didBecomeDownload: callback.
  WKNavigationActionPolicyCancel,
  WKNavigationActionPolicyAllow,
  WKNavigationActionPolicyDownload API_AVAILABLE(macos(11.3)),
} API_AVAILABLE(macos(10.10));

typedef NS_ENUM(NSInteger, WKNavigationResponsePolicy) {
  WKNavigationResponsePolicyCancel,
  WKNavigationResponsePolicyAllow,
  WKNavigationResponsePolicyDownload API_AVAILABLE(macos(11.3)),
} API_AVAILABLE(macos(10.10));

// ---- the web view -------------------------------------------------------------------------------

API_AVAILABLE(macos(10.10))
@interface WKWebView : NSView
- (instancetype)initWithFrame:(CGRect)frame
                configuration:(WKWebViewConfiguration*)configuration NS_DESIGNATED_INITIALIZER;
// Weak, so the view does not keep its delegate alive. Something else must own it, or the callbacks
// simply stop.
@property(nullable, nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
@property(nullable, nonatomic, weak) id<WKUIDelegate> UIDelegate;
// Nil while the view has loaded nothing.
@property(nullable, nonatomic, readonly, copy) NSURL* URL;
- (nullable WKNavigation*)loadRequest:(NSURLRequest*)request;
- (WKNavigation*)loadSimulatedRequest:(NSURLRequest*)request
                   responseHTMLString:(NSString*)string API_AVAILABLE(macos(12.0));
- (void)evaluateJavaScript:(NSString*)javaScriptString
         completionHandler:
             (void (^_Nullable)(id _Nullable result, NSError* _Nullable error))completionHandler;
// The getter is isInspectable but the setter stays setInspectable:. Code that also runs on systems
// before 13.3 needs an availability check around either.
@property(nonatomic, getter=isInspectable) BOOL inspectable API_AVAILABLE(macos(13.3));
@end

API_AVAILABLE(macos(10.10))
@interface WKWebViewConfiguration : NSObject
@property(nonatomic, strong) WKProcessPool* processPool API_DEPRECATED(
    "Creating and using multiple instances of WKProcessPool no longer has any effect.",
    macos(10.10, 12.0));
// The view copies its configuration when it is initialised, so assign a different controller
// before that. The copy refers to the same controller object, so scripts and handlers added to it
// later still reach the view.
@property(nonatomic, strong) WKUserContentController* userContentController;
- (void)setURLSchemeHandler:(nullable id<WKURLSchemeHandler>)urlSchemeHandler
               forURLScheme:(NSString*)urlScheme API_AVAILABLE(macos(10.13));
// Register schemes before creating the view. A scheme WebKit already handles itself, such as
// https, raises an exception.
@end

API_DEPRECATED("Creating and using multiple instances of WKProcessPool no longer has any effect.",
               macos(10.10, 12.0))
@interface WKProcessPool : NSObject
@end

API_AVAILABLE(macos(10.10))
@interface WKNavigation : NSObject
@end

// ---- scripts and messages -----------------------------------------------------------------------

API_AVAILABLE(macos(10.10))
@interface WKUserContentController : NSObject
- (void)addUserScript:(WKUserScript*)userScript;
- (void)addScriptMessageHandlerWithReply:
            (id<WKScriptMessageHandlerWithReply>)scriptMessageHandlerWithReply
                            contentWorld:(WKContentWorld*)contentWorld
                                    name:(NSString*)name API_AVAILABLE(macos(11.0));
// The controller retains the handler, so a handler that owns the web view forms a cycle. Adding a
// name twice in one content world raises an exception.
@end

API_AVAILABLE(macos(10.10))
@interface WKUserScript : NSObject
- (instancetype)initWithSource:(NSString*)source
                 injectionTime:(WKUserScriptInjectionTime)injectionTime
              forMainFrameOnly:(BOOL)forMainFrameOnly;
@end

API_AVAILABLE(macos(11.0))
@interface WKContentWorld : NSObject
@property(class, nonatomic, readonly) WKContentWorld* pageWorld;
@end

API_AVAILABLE(macos(10.10))
@interface WKScriptMessage : NSObject
@property(nonatomic, readonly, copy) id body;
// Weak and nullable, because the view can be gone by the time a message is handled.
@property(nullable, nonatomic, readonly, weak) WKWebView* webView;
// Tells senders apart: subframes can post messages too, so check mainFrame and securityOrigin
// here.
@property(nonatomic, readonly, copy) WKFrameInfo* frameInfo;
@end

@protocol WKScriptMessageHandlerWithReply <NSObject>
- (void)userContentController:(WKUserContentController*)userContentController
      didReceiveScriptMessage:(WKScriptMessage*)message
                 replyHandler:
                     (void (^)(id _Nullable reply, NSString* _Nullable errorMessage))replyHandler
    API_AVAILABLE(macos(11.0));
// Call the reply handler once. A non-nil errorMessage rejects the page's promise; otherwise reply
// resolves it.
@end

// ---- frames and origins -------------------------------------------------------------------------

API_AVAILABLE(macos(10.10))
@interface WKFrameInfo : NSObject
@property(nonatomic, readonly, getter=isMainFrame) BOOL mainFrame;
@property(nonatomic, readonly, copy) NSURLRequest* request;
// Can disagree with the request's URL, since an about:blank frame may inherit the origin of the
// page that made it.
@property(nonatomic, readonly) WKSecurityOrigin* securityOrigin API_AVAILABLE(macos(10.11));
@property(nullable, nonatomic, readonly, weak) WKWebView* webView API_AVAILABLE(macos(10.13));
@end

API_AVAILABLE(macos(10.11))
@interface WKSecurityOrigin : NSObject
@property(nonatomic, readonly, copy) NSString* protocol;
// Compare it together with protocol and port; the host alone would treat http and https pages as
// one origin.
@property(nonatomic, readonly, copy) NSString* host;
// Zero means the protocol's default port: https on 443 reports 0, on 8443 it reports 8443.
@property(nonatomic, readonly) NSInteger port;
@end

// ---- navigation ---------------------------------------------------------------------------------

API_AVAILABLE(macos(10.10))
@interface WKNavigationAction : NSObject
@property(nullable, nonatomic, readonly, copy) WKFrameInfo* targetFrame;
// If targetFrame is nil, the request is asking for a new window, and allowing it leads on to the
// UI delegate's create method.
@property(nonatomic, readonly, copy) NSURLRequest* request;
// Set for links with a download attribute, for example. It starts nothing by itself; the policy
// answer must be Download.
@property(nonatomic, readonly) BOOL shouldPerformDownload API_AVAILABLE(macos(11.3));
@end

API_AVAILABLE(macos(10.10))
@interface WKNavigationResponse : NSObject
@property(nonatomic, readonly, getter=isForMainFrame) BOOL forMainFrame;
// Only HTTP loads give an NSHTTPURLResponse, so check the class before reading a status code.
@property(nonatomic, readonly, copy) NSURLResponse* response;
// Judges the type alone: an HTML page sent as an attachment still reports YES.
@property(nonatomic, readonly) BOOL canShowMIMEType;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler
    API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    didFailProvisionalNavigation:(null_unspecified WKNavigation*)navigation
                       withError:(NSError*)error API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    didFinishNavigation:(null_unspecified WKNavigation*)navigation API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    didFailNavigation:(null_unspecified WKNavigation*)navigation
            withError:(NSError*)error API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationResponse:(WKNavigationResponse*)navigationResponse
                      decisionHandler:(void (^)(WKNavigationResponsePolicy))decisionHandler
    API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
     navigationAction:(WKNavigationAction*)navigationAction
    didBecomeDownload:(WKDownload*)download API_AVAILABLE(macos(11.3));
- (void)webView:(WKWebView*)webView
    navigationResponse:(WKNavigationResponse*)navigationResponse
     didBecomeDownload:(WKDownload*)download API_AVAILABLE(macos(11.3));
// Each decision handler must be called exactly once on every path, or WebKit raises an exception.
@end

// ---- what WebKit leaves to the application -----------------------------------------------------

API_AVAILABLE(macos(10.12))
@interface WKOpenPanelParameters : NSObject
@property(nonatomic, readonly) BOOL allowsMultipleSelection;
@property(nonatomic, readonly) BOOL allowsDirectories API_AVAILABLE(macos(10.13.4));
@end

API_AVAILABLE(macos(10.10))
@interface WKWindowFeatures : NSObject
@end

@protocol WKUIDelegate <NSObject>
@optional
- (nullable WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    runJavaScriptAlertPanelWithMessage:(NSString*)message
                      initiatedByFrame:(WKFrameInfo*)frame
                     completionHandler:(void (^)(void))completionHandler
    API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler
    API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    runJavaScriptTextInputPanelWithPrompt:(NSString*)prompt
                              defaultText:(nullable NSString*)defaultText
                         initiatedByFrame:(WKFrameInfo*)frame
                        completionHandler:(void (^)(NSString* _Nullable result))completionHandler
    API_AVAILABLE(macos(10.10));
- (void)webView:(WKWebView*)webView
    runOpenPanelWithParameters:(WKOpenPanelParameters*)parameters
              initiatedByFrame:(WKFrameInfo*)frame
             completionHandler:(void (^)(NSArray<NSURL*>* _Nullable URLs))completionHandler
    API_AVAILABLE(macos(10.12));
// The panel callbacks must also complete on cancel, with NO or nil. A view returned from the
// create method has to be built with the configuration passed in.
@end

API_AVAILABLE(macos(11.3))
@interface WKDownload : NSObject
@property(nonatomic, readonly, nullable) NSURLRequest* originalRequest;
// Weak as well. Set it inside the didBecomeDownload callbacks, because the destination is asked
// for through it.
@property(nonatomic, weak) id<WKDownloadDelegate> delegate;
@end

API_AVAILABLE(macos(11.3))
@protocol WKDownloadDelegate <NSObject>
@required
- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL* _Nullable destination))completionHandler;
// The destination method above is required because nothing can be written without its answer; nil
// cancels, and the chosen file must not exist yet.
@optional
- (void)downloadDidFinish:(WKDownload*)download;
- (void)download:(WKDownload*)download
    didFailWithError:(NSError*)error
          resumeData:(nullable NSData*)resumeData;
@end

// ---- local pages --------------------------------------------------------------------------------

API_AVAILABLE(macos(10.13))
@protocol WKURLSchemeHandler <NSObject>
- (void)webView:(WKWebView*)webView startURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
- (void)webView:(WKWebView*)webView stopURLSchemeTask:(id<WKURLSchemeTask>)urlSchemeTask;
// After the stop call, messaging that task raises an exception, so asynchronous handlers must
// track which tasks were stopped.
@end

API_AVAILABLE(macos(10.13))
@protocol WKURLSchemeTask <NSObject>
@property(nonatomic, readonly, copy) NSURLRequest* request;
- (void)didReceiveResponse:(NSURLResponse*)response;
- (void)didReceiveData:(NSData*)data;
- (void)didFinish;
- (void)didFailWithError:(NSError*)error;
// Order matters: one response, then data in any number of pieces, then finish. A failure may end
// the task earlier, and nothing may follow either ending.
@end

NS_ASSUME_NONNULL_END
