/*
 * Supplies the Simplified Chinese texts of the interface as pairs of catalogue key and text. Some
 * texts are complete, while others are format strings whose placeholders stand for values known
 * only at run time, such as a version or a number of applications.
 */
#include "core/L10nCatalogue.h"

namespace tessary::L10nCatalogue {

// Placeholders carry no name or position, so an edited text must keep their number, kind and
// order: %ld stands for a long integer and %@ for a text value. In updatesDownloading, for
// example, three %@ follow one another, and swapping words around them changes which value appears
// where.
std::vector<Entry> chineseEntries() {
    // Returned by value: the lookup table is built from it once and the list is dropped.
    return {
        {L10nKey::menuSettings, "设置…"},
        {L10nKey::menuPause, "暂停新动作"},
        {L10nKey::menuResume, "恢复接收动作"},
        {L10nKey::menuEmergencyStop, "紧急停止"},
        {L10nKey::menuRestart, "重新启动服务"},
        {L10nKey::menuCheckUpdates, "检查更新…"},
        {L10nKey::menuUpdateAvailable, "新版本 %@ 可用…"},
        {L10nKey::menuQuit, "退出 Tessary"},
        {L10nKey::statusItemAccessibility, "Tessary：%@"},
        {L10nKey::statusStartingRuntime, "正在启动统一运行时…"},
        {L10nKey::statusControlling, "正在操作 %ld 个应用"},
        {L10nKey::statusReopenAfterGrant, "授权后请完全退出并重新打开 App"},
        {L10nKey::failureRuntimeTimeout, "统一运行时启动超时。"},
        {L10nKey::failureChildExited, "%@已退出；服务停止，动作不会重放。"},
        {L10nKey::childRuntime, "统一运行时"},
        {L10nKey::commonOK, "好"},
        {L10nKey::commonCancel, "取消"},
        {L10nKey::paneStatus, "权限与状态"},
        {L10nKey::generalLanguageValue, "简体中文（跟随系统）"},
        {L10nKey::permissionsBody, "请在系统设置中允许 Tessary 使用辅助功能和屏幕录制。授权发生变化后，请完全退出并重新打开本 App，以刷新系统缓存。CLI doctor 检查权限归属；截图是否可用还需通过 observe 验证。"},
        {L10nKey::clientsBrowser, "受控浏览器"},
        {L10nKey::clientsForeground, "前台操作"},
        {L10nKey::clientsAppCount, "%ld 个应用"},
        {L10nKey::clientsUnconfigured, "本机无配置的客户端（%ld）"},
        {L10nKey::connectProfile, "配对配置："},
        {L10nKey::connectProfileInvalidName, "名称需为 1–64 个英文字母、数字、下划线或连字符。"},
        {L10nKey::connectRefresh, "刷新状态"},
        {L10nKey::updatesAutomaticToggle, "每天检查一次更新"},
        {L10nKey::updatesUpToDate, "已是最新版本（%@）。"},
        {L10nKey::updatesDownloading, "正在下载 %@（%@ / %@）…"},
        {L10nKey::updateErrorUpToDate, "已是最新版本。"},
        {L10nKey::aboutVersion, "版本 %@（%@）"},
        {L10nKey::aboutWebsite, "项目主页"},
        {L10nKey::aboutReleases, "发布记录"},
        {L10nKey::aboutLicenses, "许可与声明"},
    };
}

} // namespace tessary::L10nCatalogue
