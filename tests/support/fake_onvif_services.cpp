// What the simulated camera's services do: the device service's clock and
// addresses, the media profiles, and the PTZ presets and movements.

#include "fake_onvif_server.h"

#include <QXmlStreamWriter>

#include <algorithm>
#include <cmath>

namespace spotwarden::testing {

using namespace fake_onvif;

namespace {

// Answers the simulated camera's device, media and PTZ operations from state held in memory.
// serve() checks the operation against the service's list and namespace, then hands it to the
// device, media or PTZ branch, whose handlers return an Answer built by soap() or fault(). A PTZ
// request first has its profile resolved; the preset list kept under that profile's token is then
// changed in place, so a SetPreset or RemovePreset shows in the next GetPresets. GotoPreset,
// ContinuousMove and Stop set the one moving flag that GetStatus reports.
qsizetype preset_index(const QList<FakeOnvifCamera::Preset>& list, const QString& token) {
    for (qsizetype i = 0; i < list.size(); ++i) {
        // A preset may lack a token; such an entry matches no request, not even one with an empty
        // token.
        if (list[i].token && *list[i].token == token) {
            return i;
        }
    }
    return -1;
}

// fault() splits the subcode at the slash and nests NoToken inside InvalidArgVal.
FakeOnvifCameraServer::Answer no_token() {
    return FakeOnvifCameraServer::fault(
        QStringLiteral("env:Sender"), QStringLiteral("ter:InvalidArgVal/ter:NoToken"),
        QStringLiteral("The requested preset token does not exist."));
}

} // namespace

// The first entry with the key wins when an element is repeated. `present` separates an element
// that was sent empty from one that was not sent, since both give an empty string; callers that
// treat the two differently must pass it.
QString FakeOnvifCameraServer::value_of(const SoapRequest& r, const QString& key, bool* present) {
    for (const auto& v : r.values) {
        if (v.first == key) {
            if (present) {
                *present = true;
            }
            return v.second;
        }
    }
    if (present) {
        *present = false;
    }
    return {};
}

// The device service is always given at `port`. For the others reported_service_base replaces the
// whole address, then reported_service_port, service_port and `port` are tried in that order. With
// no base, reported_service_port 0 and service_port 8081, clients are told 8081.
QString FakeOnvifCameraServer::base_url(bool device) const {
    if (!device && !reported_service_base.isEmpty()) {
        return reported_service_base;
    }
    const quint16 at = device                      ? port
                       : reported_service_port > 0 ? reported_service_port
                       : service_port > 0          ? service_port
                                                   : port;
    return QStringLiteral("http://%1:%2").arg(service_host).arg(at);
}

// Shared by three refusals in serve(): an operation the service does not list, one sent in another
// namespace, and a PTZ call while advertise_ptz is off.
FakeOnvifCameraServer::Answer FakeOnvifCameraServer::action_not_supported() {
    return fault(QStringLiteral("env:Receiver"), QStringLiteral("ter:ActionNotSupported"),
                 QStringLiteral("Optional Action Not Implemented"));
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::serve(const ServiceInfo& service,
                                                           const SoapRequest& r) {
    // The name alone is not enough: GetPresets sent in the media namespace is refused even at the
    // PTZ service. The branches below depend on this check, because the last one in serve_device()
    // and serve_ptz() takes whatever operation is left.
    if (!service.operations.contains(r.operation) || r.operation_ns != service.ns) {
        return action_not_supported();
    }
    if (service.service == QLatin1String("device")) {
        return serve_device(r.operation);
    }
    // The media entry in services() lists GetProfiles alone, so no name has to be compared here.
    if (service.service == QLatin1String("media")) {
        return get_profiles();
    }
    // services() keeps the PTZ path whatever advertise_ptz says, so a client that calls it
    // unadvertised gets a fault from here.
    return advertise_ptz ? serve_ptz(r) : action_not_supported();
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::serve_device(const QString& op) const {
    if (op == QLatin1String("GetSystemDateAndTime")) {
        return get_system_date_and_time();
    }
    if (op == QLatin1String("GetCapabilities")) {
        return get_capabilities();
    }
    if (op == QLatin1String("GetServices")) {
        return get_services();
    }
    // GetDeviceInformation is the one listed device operation left after the three comparisons.
    return soap([](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TDS, QStringLiteral("GetDeviceInformationResponse"));
        w.writeTextElement(NS_TDS, QStringLiteral("Manufacturer"),
                           QStringLiteral("Spotwarden Test"));
        w.writeTextElement(NS_TDS, QStringLiteral("Model"), QStringLiteral("Simulated PTZ"));
        w.writeTextElement(NS_TDS, QStringLiteral("FirmwareVersion"), QStringLiteral("1.0"));
        w.writeTextElement(NS_TDS, QStringLiteral("SerialNumber"), QStringLiteral("0001"));
        w.writeTextElement(NS_TDS, QStringLiteral("HardwareId"), QStringLiteral("1"));
        w.writeEndElement();
    });
}

// Checks the profile before anything else, so a GotoPreset with both an unknown profile and an
// unknown preset gets NoProfile, not NoToken.
FakeOnvifCameraServer::Answer FakeOnvifCameraServer::serve_ptz(const SoapRequest& r) {
    // PTZ operations name a profile that must exist and have PTZ.
    bool has_profile = false;
    const QString profile_token = value_of(r, QStringLiteral("ProfileToken"), &has_profile);
    const auto profile = std::find_if(profiles.cbegin(), profiles.cend(), [&](const auto& p) {
        return p.token && *p.token == profile_token;
    });
    // An absent ProfileToken reads as an empty string, which could match a profile whose token is
    // set but empty; has_profile rules that out.
    if (!has_profile || profile == profiles.cend()) {
        return fault(QStringLiteral("env:Sender"),
                     QStringLiteral("ter:InvalidArgVal/ter:NoProfile"),
                     QStringLiteral("The requested profile token ProfileToken does not exist."));
    }
    // ptz_nil outweighs ptz, in step with get_profiles(), which lists such a profile with a nil
    // PTZConfiguration.
    if (!profile->ptz || profile->ptz_nil) {
        return fault(QStringLiteral("env:Sender"),
                     QStringLiteral("ter:InvalidArgVal/ter:NoPTZProfile"),
                     QStringLiteral("The requested profile token does not reference a PTZ "
                                    "configuration."));
    }
    // Indexing creates an empty list for a profile that has no presets yet, so GetPresets answers
    // with none and SetPreset has a list to append to. It must stay a reference, or changes would
    // be lost, and must come after the profile checks, or unknown tokens would gain entries.
    QList<FakeOnvifCamera::Preset>& list = presets[profile_token];
    const QString& op = r.operation;
    if (op == QLatin1String("GetPresets")) {
        return get_presets(list);
    }
    if (op == QLatin1String("GotoPreset")) {
        return goto_preset(r, list);
    }
    if (op == QLatin1String("RemovePreset")) {
        // A missing PresetToken is looked up as an empty string, so it ends in NoToken unless a
        // preset has an empty token.
        const qsizetype at = preset_index(list, value_of(r, QStringLiteral("PresetToken")));
        if (at < 0) {
            return no_token();
        }
        list.removeAt(at);
        return empty_response(QStringLiteral("RemovePresetResponse"));
    }
    if (op == QLatin1String("SetPreset")) {
        return set_preset(r, list);
    }
    if (op == QLatin1String("ContinuousMove")) {
        return continuous_move(r);
    }
    if (op == QLatin1String("Stop")) {
        // The request's other values are not read: Stop halts all axes at once and also succeeds
        // when nothing is moving.
        moving = false;
        return empty_response(QStringLiteral("StopResponse"));
    }
    // GetStatus is the only listed PTZ operation left at this point.
    return get_status();
}

// For operations whose success carries no data. writeEmptyElement() closes the element itself, so
// no writeEndElement() may follow.
FakeOnvifCameraServer::Answer FakeOnvifCameraServer::empty_response(const QString& name) {
    return soap([&](QXmlStreamWriter& w) { w.writeEmptyElement(NS_TPTZ, name); });
}

FakeOnvifCameraServer::Answer
FakeOnvifCameraServer::get_presets(const QList<FakeOnvifCamera::Preset>& list) {
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TPTZ, QStringLiteral("GetPresetsResponse"));
        for (const auto& p : list) {
            w.writeStartElement(NS_TPTZ, QStringLiteral("Preset"));
            // Token and name are written only when set, so the list can show a preset with no
            // token attribute or no Name. A name that is set but empty still gives an empty Name
            // element.
            if (p.token) {
                w.writeAttribute(QStringLiteral("token"), *p.token);
            }
            if (p.name) {
                w.writeTextElement(NS_TT, QStringLiteral("Name"), *p.name);
            }
            w.writeEndElement();
        }
        w.writeEndElement();
    });
}

FakeOnvifCameraServer::Answer
FakeOnvifCameraServer::goto_preset(const SoapRequest& r, QList<FakeOnvifCamera::Preset>& list) {
    const QString token = value_of(r, QStringLiteral("PresetToken"));
    // The lookup comes before any state changes, so a refused request leaves last_goto and moving
    // as they were.
    if (preset_index(list, token) < 0) {
        return no_token();
    }
    last_goto = token;
    // The move counts as finished at once: a GetStatus right after GotoPreset reports IDLE, even
    // if a ContinuousMove was under way.
    moving = false;
    return empty_response(QStringLiteral("GotoPresetResponse"));
}

// Accepts any one or more of the three velocity components, and sets moving only after all those
// sent have passed. Zoom alone at 0.5 is accepted; pan 0.2 with tilt 1.5 is refused as a whole and
// leaves moving unchanged.
FakeOnvifCameraServer::Answer FakeOnvifCameraServer::continuous_move(const SoapRequest& r) {
    bool any = false;
    // The keys have the form that SoapReader gives attributes: the path below the operation
    // element, then @ and the attribute name.
    for (const QString& key :
         {QStringLiteral("Velocity/PanTilt@x"), QStringLiteral("Velocity/PanTilt@y"),
          QStringLiteral("Velocity/Zoom@x")}) {
        bool present = false;
        const QString text = value_of(r, key, &present);
        if (!present) {
            continue;
        }
        any = true;
        bool ok = false;
        const double v = text.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(v) || v < -1.0 || v > 1.0) {
            return fault(QStringLiteral("env:Sender"),
                         QStringLiteral("ter:InvalidArgVal/ter:InvalidVelocity"),
                         QStringLiteral("The requested velocity is out of bounds."));
        }
    }
    if (!any) {
        return fault(QStringLiteral("env:Sender"),
                     QStringLiteral("ter:InvalidArgVal/ter:InvalidVelocity"),
                     QStringLiteral("The requested velocity is missing."));
    }
    moving = true;
    return empty_response(QStringLiteral("ContinuousMoveResponse"));
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::get_status() const {
    const bool m = moving;
    const QString now = camera_now().toString(Qt::ISODate);
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TPTZ, QStringLiteral("GetStatusResponse"));
        w.writeStartElement(NS_TPTZ, QStringLiteral("PTZStatus"));
        w.writeStartElement(NS_TT, QStringLiteral("MoveStatus"));
        // There is a single flag for all movement, so PanTilt and Zoom always show the same state.
        const QString state = m ? QStringLiteral("MOVING") : QStringLiteral("IDLE");
        w.writeTextElement(NS_TT, QStringLiteral("PanTilt"), state);
        w.writeTextElement(NS_TT, QStringLiteral("Zoom"), state);
        w.writeEndElement();
        w.writeTextElement(NS_TT, QStringLiteral("UtcTime"), now);
        w.writeEndElement();
        w.writeEndElement();
    });
}

// Updates the preset named by PresetToken, or creates one when no token is sent. The token and
// name checks both come before the first change, so a refused request leaves the list as it was.
FakeOnvifCameraServer::Answer
FakeOnvifCameraServer::set_preset(const SoapRequest& r, QList<FakeOnvifCamera::Preset>& list) {
    bool has_token = false;
    bool has_name = false;
    const QString token = value_of(r, QStringLiteral("PresetToken"), &has_token);
    const QString name = value_of(r, QStringLiteral("PresetName"), &has_name);
    // Stays -1 when a new preset is to be created; both the name check and the storing step below
    // read it that way.
    qsizetype at = -1;
    if (has_token) {
        at = preset_index(list, token);
        if (at < 0) {
            return no_token();
        }
    }
    if (has_name) {
        for (qsizetype i = 0; i < list.size(); ++i) {
            // Skipping `at` lets a preset be saved again under its own name. For a new preset `at`
            // is -1, so no entry is skipped. The comparison is exact, so "Door" and "door" can
            // both exist.
            if (i != at && list[i].name && *list[i].name == name) {
                return fault(QStringLiteral("env:Sender"),
                             QStringLiteral("ter:InvalidArgVal/ter:PresetExist"),
                             QStringLiteral("The requested name already exist for another "
                                            "preset."));
            }
        }
    }
    QString stored;
    if (at >= 0) {
        stored = token;
        // An update without a PresetName keeps the old name.
        if (has_name) {
            list[at].name = name;
        }
    } else {
        // The new token is one above the highest numeric token and at least 1. With tokens "1",
        // "7" and "home", "home" does not convert and is passed over, so the new token is "8".
        // Gaps below the highest number are not filled.
        long long next = 1;
        for (const auto& p : list) {
            bool ok = false;
            // For a preset without a token `ok` stays false, so the 0 is never used.
            const long long n = p.token ? p.token->toLongLong(&ok) : 0;
            if (ok && n >= next) {
                next = n + 1;
            }
        }
        stored = QString::number(next);
        // Without a PresetName the name is made from the token, such as "Preset 8".
        list.append({stored, has_name ? name : QStringLiteral("Preset ") + stored});
    }
    // The list has already been changed here, so this setting affects only what the client is
    // told: the stored token, set_preset_text in its place, or no PresetToken element.
    const auto mode = set_preset_answer;
    const QString text = mode == FakeOnvifCamera::SetPresetAnswer::Text ? set_preset_text : stored;
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TPTZ, QStringLiteral("SetPresetResponse"));
        if (mode != FakeOnvifCamera::SetPresetAnswer::Omitted) {
            w.writeTextElement(NS_TPTZ, QStringLiteral("PresetToken"), text);
        }
        w.writeEndElement();
    });
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::get_system_date_and_time() const {
    // The clock is read once, so that all time and date fields belong to the same instant;
    // separate reads could straddle midnight and pair the old time with the new date.
    const QDateTime now = camera_now();
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TDS, QStringLiteral("GetSystemDateAndTimeResponse"));
        w.writeStartElement(NS_TDS, QStringLiteral("SystemDateAndTime"));
        w.writeTextElement(NS_TT, QStringLiteral("DateTimeType"), QStringLiteral("Manual"));
        w.writeTextElement(NS_TT, QStringLiteral("DaylightSavings"), QStringLiteral("false"));
        w.writeStartElement(NS_TT, QStringLiteral("TimeZone"));
        w.writeTextElement(NS_TT, QStringLiteral("TZ"), QStringLiteral("UTC0"));
        w.writeEndElement();
        // The zone is UTC0 without daylight saving, so both elements carry the same values.
        for (const QString& element :
             {QStringLiteral("UTCDateTime"), QStringLiteral("LocalDateTime")}) {
            w.writeStartElement(NS_TT, element);
            w.writeStartElement(NS_TT, QStringLiteral("Time"));
            // The fields are plain numbers without leading zeros: 09:05:03 is sent as 9, 5 and 3.
            w.writeTextElement(NS_TT, QStringLiteral("Hour"), QString::number(now.time().hour()));
            w.writeTextElement(NS_TT, QStringLiteral("Minute"),
                               QString::number(now.time().minute()));
            w.writeTextElement(NS_TT, QStringLiteral("Second"),
                               QString::number(now.time().second()));
            w.writeEndElement();
            w.writeStartElement(NS_TT, QStringLiteral("Date"));
            w.writeTextElement(NS_TT, QStringLiteral("Year"), QString::number(now.date().year()));
            w.writeTextElement(NS_TT, QStringLiteral("Month"), QString::number(now.date().month()));
            w.writeTextElement(NS_TT, QStringLiteral("Day"), QString::number(now.date().day()));
            w.writeEndElement();
            w.writeEndElement();
        }
        w.writeEndElement();
        w.writeEndElement();
    });
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::get_capabilities() const {
    // The device address is taken separately because the reported_service settings move only the
    // media and PTZ addresses.
    const QString device = base_url(true);
    const QString base = base_url(false);
    const bool ptz = advertise_ptz;
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TDS, QStringLiteral("GetCapabilitiesResponse"));
        w.writeStartElement(NS_TDS, QStringLiteral("Capabilities"));
        w.writeStartElement(NS_TT, QStringLiteral("Device"));
        w.writeTextElement(NS_TT, QStringLiteral("XAddr"),
                           device + QStringLiteral("/onvif/device_service"));
        w.writeEndElement();
        w.writeStartElement(NS_TT, QStringLiteral("Media"));
        w.writeTextElement(NS_TT, QStringLiteral("XAddr"),
                           base + QStringLiteral("/onvif/media_service"));
        w.writeStartElement(NS_TT, QStringLiteral("StreamingCapabilities"));
        w.writeTextElement(NS_TT, QStringLiteral("RTPMulticast"), QStringLiteral("false"));
        w.writeTextElement(NS_TT, QStringLiteral("RTP_TCP"), QStringLiteral("true"));
        w.writeTextElement(NS_TT, QStringLiteral("RTP_RTSP_TCP"), QStringLiteral("true"));
        w.writeEndElement();
        w.writeEndElement();
        // With advertise_ptz off the element is left out altogether, in line with get_services()
        // and with the refusal in serve().
        if (ptz) {
            w.writeStartElement(NS_TT, QStringLiteral("PTZ"));
            w.writeTextElement(NS_TT, QStringLiteral("XAddr"),
                               base + QStringLiteral("/onvif/ptz_service"));
            w.writeEndElement();
        }
        w.writeEndElement();
        w.writeEndElement();
    });
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::get_services() const {
    const QString base = base_url(false);
    // These paths must equal those in services(), where service_for_path() looks them up; a client
    // calls what it reads here.
    QList<QPair<QString, QString>> list = {
        {NS_TDS, base_url(true) + QStringLiteral("/onvif/device_service")},
        {NS_TRT, base + QStringLiteral("/onvif/media_service")}};
    if (advertise_ptz) {
        list.append({NS_TPTZ, base + QStringLiteral("/onvif/ptz_service")});
    }
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TDS, QStringLiteral("GetServicesResponse"));
        for (const auto& s : list) {
            w.writeStartElement(NS_TDS, QStringLiteral("Service"));
            w.writeTextElement(NS_TDS, QStringLiteral("Namespace"), s.first);
            w.writeTextElement(NS_TDS, QStringLiteral("XAddr"), s.second);
            w.writeStartElement(NS_TDS, QStringLiteral("Version"));
            // The namespace picks the version, so PTZ is announced as 2.0 and the device and media
            // services as 1.0.
            w.writeTextElement(NS_TT, QStringLiteral("Major"),
                               s.first == NS_TPTZ ? QStringLiteral("2") : QStringLiteral("1"));
            w.writeTextElement(NS_TT, QStringLiteral("Minor"), QStringLiteral("0"));
            w.writeEndElement();
            w.writeEndElement();
        }
        w.writeEndElement();
    });
}

FakeOnvifCameraServer::Answer FakeOnvifCameraServer::get_profiles() const {
    return soap([&](QXmlStreamWriter& w) {
        w.writeStartElement(NS_TRT, QStringLiteral("GetProfilesResponse"));
        // Counts every profile, with or without PTZ, so a configuration token follows the
        // profile's position: if only the third profile has PTZ, its configuration is
        // ptz_config_3.
        int n = 0;
        for (const auto& p : profiles) {
            ++n;
            w.writeStartElement(NS_TRT, QStringLiteral("Profiles"));
            // Attributes must be written before the first child element, as QXmlStreamWriter can
            // add them only while the start tag is open.
            if (p.token) {
                w.writeAttribute(QStringLiteral("token"), *p.token);
            }
            w.writeAttribute(QStringLiteral("fixed"), QStringLiteral("true"));
            w.writeTextElement(NS_TT, QStringLiteral("Name"), p.name);
            // Tested before ptz, so a profile with both flags set is listed as nil.
            if (p.ptz_nil) {
                w.writeStartElement(NS_TT, QStringLiteral("PTZConfiguration"));
                // envelope() does not declare NS_XSI, so QXmlStreamWriter adds a declaration with
                // a generated prefix on this element.
                w.writeAttribute(NS_XSI, QStringLiteral("nil"), QStringLiteral("true"));
                w.writeEndElement();
            } else if (p.ptz) {
                w.writeStartElement(NS_TT, QStringLiteral("PTZConfiguration"));
                w.writeAttribute(QStringLiteral("token"), QStringLiteral("ptz_config_%1").arg(n));
                w.writeTextElement(NS_TT, QStringLiteral("Name"), QStringLiteral("PTZ"));
                w.writeTextElement(NS_TT, QStringLiteral("UseCount"), QStringLiteral("1"));
                w.writeTextElement(NS_TT, QStringLiteral("NodeToken"),
                                   QStringLiteral("ptz_node_1"));
                w.writeEndElement();
            }
            w.writeEndElement();
        }
        w.writeEndElement();
    });
}

} // namespace spotwarden::testing
